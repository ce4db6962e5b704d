// The service's own files (its XML files and its log) are regular files. Anything else found
// under their names (a folder, a pipe, a device) counts as a file that cannot be opened, and is
// never waited on: a pipe without a peer would hold the scan, and with it every control.
#pragma once

#include <optional>
#include <string>

namespace fwloadsvc {

// The whole content, or nothing when the path is not a regular file that can be read.
std::optional<std::string> ReadRegularFile(const std::string& path);
// Appends the text in one write (to an existing file also through a link), creating a missing
// file, never through a link; false when the path is not a regular file that can be written.
bool AppendToRegularFile(const std::string& path, const std::string& text);
// Deletes the path when it names a regular file or a link (the link, never its target); anything
// else, an empty folder included, stays.
void DeleteRegularFile(const std::string& path);

}  // namespace fwloadsvc

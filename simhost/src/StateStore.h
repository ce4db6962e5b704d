// What a real board keeps over a power cycle, kept per serial number in a folder that only its
// owner may read: <name>.info (the 0x80-byte information memory) and <name>.flash (the 16 MiB
// configuration flash as it stands, written through on every change). <name> is the serial with
// every character but [A-Za-z0-9-] written as _XX (its hex code), so no two serials share a name.
#pragma once

#include "Board.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace simhost {

// Writes an owner-only file through a temporary one, so that a crash never leaves half a state
// file and a failure leaves no temporary file; throws std::runtime_error naming the file.
void writeFile(const std::string& path, const std::string& bytes);
// The whole file, or nothing when there is none; throws std::runtime_error naming the file and the
// reason when it cannot be read or is not a regular file of at most 16 MiB.
std::optional<std::string> readFile(const std::string& path);

class StateStore {
public:
    using Log = std::function<void(const std::string&)>;

    // Creates the folder (owner only) when it is missing. log hears of kept files that are refused.
    StateStore(std::string folder, Log log);

    // Nothing when no file was kept, or when the kept one is not a regular file of the right size
    // (logged). Throws std::runtime_error naming the file and the reason when it cannot be read.
    std::optional<InfoMemory> loadInfo(const std::string& serial) const;
    // Throws std::runtime_error naming the file when it cannot be written.
    void saveInfo(const std::string& serial, const InfoMemory& info) const;
    // As loadInfo.
    std::optional<PagedMemory> loadFlash(const std::string& serial) const;
    // Where the board's flash changes go. kept: loadFlash gave the board its file's flash; else
    // the file is made anew, erased, on the first change.
    std::unique_ptr<FlashBacking> flashBacking(const std::string& serial, bool kept) const;

    static std::string fileStem(const std::string& serial);

private:
    std::string path(const std::string& serial, const char* suffix) const;
    // The file's bytes if it is a regular file of exactly `size` bytes; another kind of file is
    // logged, a failure to read one thrown.
    std::optional<std::string> readKept(const std::string& path, std::size_t size) const;

    std::string folder;
    Log log;
};

}  // namespace simhost

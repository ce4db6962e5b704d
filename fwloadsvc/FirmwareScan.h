// One firmware scan: every attached board that waits for its firmware and matches a configured
// device type gets that type's firmware file.
#pragma once

#include "DmWrapper.h"

#include <cstdint>
#include <string>

namespace fwloadsvc {

// Full path of the running program, however long it is.
std::string ModulePath();
// The program's folder up to and including its last '/'; "" for a path without one.
std::string ExecutableFolder();

// One pass with the configuration already loaded; the library is released on every way out.
// The first failure ends the pass and is thrown on; a failing release never replaces it.
void ScanAndDownload();
// Opens the board, loads the firmware file and closes the board, also after a failed load. A
// board that cannot be opened fails with the open's own failure; a failing close never replaces
// the load's.
void DownloadFirmware(const DmEnumEntry& entry, int32_t type, const std::string& fw);
// Configuration load and scan; every failure becomes one log line.
void RunScan();

}  // namespace fwloadsvc

// What a real board keeps over a power cycle, kept per serial number in a folder:
// <name>.info (the 0x80-byte information memory) and <name>.flash (the pages of the configuration
// flash that are not erased), <name> being the serial with anything but [A-Za-z0-9_-] made '_'.
#pragma once

#include "Board.h"

#include <optional>
#include <string>

namespace simhost {

// Writes through a temporary file so that a crash never leaves half a state file; throws
// std::runtime_error when it cannot.
void writeFile(const std::string& path, const std::string& bytes);
// The whole file, or nothing when it cannot be opened.
std::optional<std::string> readFile(const std::string& path);

class StateStore {
public:
    explicit StateStore(std::string folder);

    std::optional<InfoMemory> loadInfo(const std::string& serial) const;
    void saveInfo(const std::string& serial, const InfoMemory& info) const;
    // An erased flash when nothing was kept.
    PagedMemory loadFlash(const std::string& serial) const;
    // Writes the flash only once it was ever touched.
    void saveFlash(const std::string& serial, const PagedMemory& flash) const;

    static std::string fileStem(const std::string& serial);

private:
    std::string path(const std::string& serial, const char* suffix) const;

    std::string folder;
};

}  // namespace simhost

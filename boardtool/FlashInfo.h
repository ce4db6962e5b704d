// Where a board keeps its configuration flash while the flash loader design runs, and the loader
// design itself.
#pragma once

#include "Binding.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <memory>

struct FlashInfo {
    QString loaderDesign;  // resource path of the loader design; empty: no flash support
    uint32_t dataBase = 0xFFFFFFFF;           // flash contents, byte for byte, as a block
    uint32_t chipEraseRegister = 0xFFFFFFFF;  // used only when sectorSize is 0
    uint32_t sectorEraseBase = 0;             // sector i: sectorEraseBase + i * sectorSize
    uint32_t sectorSize = 0;                  // 0 selects the chip erase
    uint32_t sectorCount = 0;                 // sectors an erase clears, from sector 0

    // Bytes from the start of the flash that one sector erase clears; 0 for a chip erase, whose
    // extent the table does not know.
    uint64_t eraseArea() const { return uint64_t{sectorSize} * sectorCount; }

    // Throws std::runtime_error with the user's text when a design of size bytes is longer than
    // eraseArea(): its tail could not be written correctly.
    void requireRoomFor(uint64_t size) const;

    // The loader design unpacked and bit-reversed, ready to be sent uncompressed; empty when the
    // resource is missing or does not unpack.
    QByteArray loadLoaderDesign() const;
};

FlashInfo flashInfo(uint16_t vid, uint16_t pid);
FlashInfo flashInfo(std::shared_ptr<orvex::Device> device);

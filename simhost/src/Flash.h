// The board's configuration flash: 16 MiB SPI NOR in 64 KiB sectors, erased 0xFF. Programming can
// only clear bits; a sector erase takes time, and erases run one after another.
#pragma once

#include "PagedMemory.h"

#include <chrono>
#include <cstdint>

namespace simhost {

class Flash {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr uint32_t size = 16u << 20;
    static constexpr uint32_t sectorSize = 0x10000;
    static constexpr uint32_t sectorCount = size / sectorSize;

    // memory: the flash as the state folder kept it, or an erased one.
    explicit Flash(PagedMemory memory);

    // Every access must lie within size.
    void program(uint64_t offset, const uint8_t* data, std::size_t count);
    void read(uint64_t offset, uint8_t* out, std::size_t count) const;
    void spans(uint64_t offset, std::size_t count, Spans& out) const { bytes.spans(offset, count, out); }
    // The content is gone at once; busyUntil() tells when the erase ends.
    void eraseSector(uint32_t sector);
    Clock::time_point busyUntil() const { return eraseEnd; }
    void setEraseTime(std::chrono::milliseconds perSector) { eraseTime = perSector; }

    const PagedMemory& memory() const { return bytes; }

private:
    PagedMemory bytes;
    Clock::time_point eraseEnd{};
    std::chrono::milliseconds eraseTime{2};
};

}  // namespace simhost

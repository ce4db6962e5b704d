// The board's configuration flash: 16 MiB SPI NOR in 64 KiB sectors, erased 0xFF. Programming can
// only clear bits; a sector erase takes time, and erases run one after another.
#pragma once

#include "PagedMemory.h"

#include <chrono>
#include <cstdint>
#include <memory>

namespace simhost {

// Where the flash's bytes outlive the host: every change is written through at once, so what the
// board accepted survives a crash of the host.
class FlashBacking {
public:
    virtual ~FlashBacking() = default;
    // Throws std::runtime_error naming the file when the bytes cannot be kept.
    virtual void write(uint64_t offset, const uint8_t* data, std::size_t count) = 0;
    // Puts what was written on the disk.
    virtual void sync() = 0;
};

class Flash {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr uint32_t size = 16u << 20;
    static constexpr uint32_t sectorSize = 0x10000;
    static constexpr uint32_t sectorCount = size / sectorSize;

    // memory: the flash as the state folder kept it, or an erased one; backing: where changes go
    // (none: the flash lives as long as the board).
    explicit Flash(PagedMemory memory, std::unique_ptr<FlashBacking> backing = nullptr);

    // Every access must lie within size. A change is kept before it is made: one that the backing
    // refuses throws and is not made (a program that spans sectors keeps the sectors before).
    void program(uint64_t offset, const uint8_t* data, std::size_t count);
    void read(uint64_t offset, uint8_t* out, std::size_t count) const;
    void spans(uint64_t offset, std::size_t count, Spans& out) const { bytes.spans(offset, count, out); }
    // The content is gone at once (kept first, as a program is); busyUntil() tells when the erase ends.
    void eraseSector(uint32_t sector);
    Clock::time_point busyUntil() const { return eraseEnd; }
    void setEraseTime(std::chrono::milliseconds perSector) { eraseTime = perSector; }
    void sync() const;

    const PagedMemory& memory() const { return bytes; }

private:
    PagedMemory bytes;
    std::unique_ptr<FlashBacking> backing;
    Clock::time_point eraseEnd{};
    std::chrono::milliseconds eraseTime{2};
};

}  // namespace simhost

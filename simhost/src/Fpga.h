// The FPGA behind the controller: its configuration from a bitstream, and the design it then runs,
// which answers block writes and reads at the design's addresses.
#pragma once

#include "Flash.h"
#include "PagedMemory.h"

#include <chrono>
#include <cstdint>
#include <vector>

namespace simhost {

enum class FpgaState { None, FlashLoader, Example, Generic };
const char* fpgaStateName(FpgaState state);

class Fpga {
public:
    using Clock = std::chrono::steady_clock;

    // Addresses of the flash loader design.
    static constexpr uint32_t flashBase = 0x84000000;
    static constexpr uint32_t eraseBase = 0x86000000;

    explicit Fpga(Flash& flash) : flash(flash) {}

    // Configuration pins: the answers of the controller's start and end requests (1 = high).
    uint8_t startConfiguration();
    uint8_t endConfiguration();
    bool configuring() const { return loading; }
    // Bitstream bytes as the controller receives them (bit order reversed per byte).
    void takeBitstream(const uint8_t* data, std::size_t size);
    void setSignalLow(bool initB, bool low);

    FpgaState state() const { return design; }
    uint64_t bitstreamBytes() const { return bitstreamCount; }

    // The design's side of a block transfer. Without a design writes are swallowed; bytes outside
    // the design's memory are dropped on write and read as zero.
    void write(uint64_t address, const uint8_t* data, std::size_t size);
    void read(uint64_t address, uint8_t* out, std::size_t size) const;
    // As read, without copying the design's memory.
    void spans(uint64_t address, std::size_t size, Spans& out) const;
    // A whole block write has arrived (a register write to an erase address starts an erase).
    void blockWritten(uint32_t address, uint32_t length);
    // When the design can answer a read at that address.
    Clock::time_point readyAt(uint32_t address) const;

private:
    // Where [address, address + size) meets the design's memory: bytes before it, the offset and
    // count inside it, bytes after it.
    struct Window {
        std::size_t before;
        uint64_t offset;
        std::size_t count;
        std::size_t after;
    };
    Window window(uint64_t address, std::size_t size) const;

    Flash& flash;
    FpgaState design = FpgaState::None;
    PagedMemory ram{0, 0};
    bool loading = false;
    bool initBLow = false;
    bool doneLow = false;
    std::vector<uint8_t> bitstreamHead;  // bit order undone; only what the design check needs
    uint64_t bitstreamCount = 0;
};

}  // namespace simhost

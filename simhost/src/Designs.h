// What the virtual FPGA recognises in a configuration bitstream, shared by the board model and the
// generator of the test designs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace simhost::designs {

constexpr std::array<uint8_t, 4> syncWord = {0xAA, 0x99, 0x55, 0x66};
// The sync word counts only when it starts within this many leading bytes.
constexpr std::size_t syncWindow = 1024;

// The big-endian word right after the sync word names the design.
constexpr uint32_t flashLoaderWord = 0x464C5348;    // "FLSH"
constexpr uint32_t exampleDesignWord = 0x45584453;  // "EXDS"

// Size of a full bitstream of the board's FPGA.
constexpr std::size_t bitstreamSize = 9730652;

inline uint8_t reverseBits(uint8_t b)
{
    b = static_cast<uint8_t>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
    b = static_cast<uint8_t>((b & 0xCC) >> 2 | (b & 0x33) << 2);
    return static_cast<uint8_t>((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

}  // namespace simhost::designs

// The test designs: bitstreams of the board's full size that the virtual FPGA recognises.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace simhost {

// A bitstream in the on-disk bit order: 32 bytes 0xFF, the words 0x000000BB and 0x11220044, two
// words 0xFFFFFFFF, the sync word at byte 48, then designWord (all big-endian); after that, per
// 1 KiB frame a few pseudo-random bytes from a fixed seed and zeros, so that it compresses about as
// well as a real design of that size.
std::vector<uint8_t> makeDesignImage(uint32_t designWord, std::size_t size);

}  // namespace simhost

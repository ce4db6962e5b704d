// Design files and the compressed design form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orvex::core {

// Turns every byte end for end (bit k to bit 7 - k), in place.
void reverseBits(uint8_t* data, std::size_t size);

// The file's bytes, each bit-reversed into the order the board takes.
std::vector<uint8_t> readDesignFile(const std::string& path);

// Unpacks a 4-byte little-endian length followed by a zlib stream; no bit reversal.
std::vector<uint8_t> decompressDesign(const void* data, int32_t size);

}  // namespace orvex::core

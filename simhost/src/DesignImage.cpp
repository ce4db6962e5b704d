/*
 * Generates a synthetic FPGA bitstream: a fixed header ending in the sync word and the design
 * word, then zeros sprinkled with repeatable pseudo-random bytes.
 */
#include "DesignImage.h"

#include "Designs.h"

#include <algorithm>

namespace simhost {

namespace {

constexpr std::size_t frameSize = 1024;
constexpr std::size_t noisePerFrame = 48;

void putBigEndian(std::vector<uint8_t>& out, std::size_t at, uint32_t word)
{
    for (int i = 0; i < 4; ++i)
        out[at + i] = static_cast<uint8_t>(word >> (24 - 8 * i));
}

}  // namespace

std::vector<uint8_t> makeDesignImage(uint32_t designWord, std::size_t size)
{
    std::vector<uint8_t> image(size, 0);
    std::fill(image.begin(), image.begin() + 32, 0xFF);
    putBigEndian(image, 32, 0x000000BB);
    putBigEndian(image, 36, 0x11220044);
    putBigEndian(image, 40, 0xFFFFFFFF);
    putBigEndian(image, 44, 0xFFFFFFFF);
    putBigEndian(image, 48, 0xAA995566);
    putBigEndian(image, 52, designWord);
    uint64_t state = 0x9E3779B97F4A7C15ull ^ designWord;  // xorshift64, a fixed seed per design
    // Frame 0 holds only the header; every later 1024-byte frame starts with 48 noise bytes, so a
    // 3000-byte image gets noise at 1024..1071 and 2048..2095.
    for (std::size_t frame = frameSize; frame < size; frame += frameSize) {
        for (std::size_t i = 0; i < noisePerFrame && frame + i < size; ++i) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            image[frame + i] = static_cast<uint8_t>(state >> 32);
        }
    }
    return image;
}

}  // namespace simhost

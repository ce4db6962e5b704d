// A design held whole in memory, with the two transformations designs go through on their way to
// the board: the per-byte bit reversal and the compressed design form.
#pragma once

#include <QString>

#include <cstdint>
#include <vector>

// Bit k of the byte becomes bit 7 - k.
inline uint8_t reverseBits(uint8_t byte)
{
    byte = static_cast<uint8_t>((byte & 0xF0) >> 4 | (byte & 0x0F) << 4);
    byte = static_cast<uint8_t>((byte & 0xCC) >> 2 | (byte & 0x33) << 2);
    return static_cast<uint8_t>((byte & 0xAA) >> 1 | (byte & 0x55) << 1);
}

class DesignFile {
public:
    // Replaces the bytes with the whole file. False, with the bytes left as they were, when the
    // file does not open or does not deliver all of its bytes.
    bool load(const QString& fileName);
    void reverseBits();
    // The compressed design form: the uncompressed length as 4 little-endian bytes, then a zlib
    // stream at level 9.
    void compress();

    std::vector<char> bytes;
};

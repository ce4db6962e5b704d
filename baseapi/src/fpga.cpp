#include "fpga.h"

#include "global.h"

#include <zlib.h>

#include <cstring>

namespace orvex::core {

namespace {

uint64_t reverseBitsInEachByte(uint64_t v)
{
    v = ((v >> 4) & 0x0F0F0F0F0F0F0F0Full) | ((v & 0x0F0F0F0F0F0F0F0Full) << 4);
    v = ((v >> 2) & 0x3333333333333333ull) | ((v & 0x3333333333333333ull) << 2);
    v = ((v >> 1) & 0x5555555555555555ull) | ((v & 0x5555555555555555ull) << 1);
    return v;
}

}  // namespace

void reverseBits(uint8_t* data, std::size_t size)
{
    // Eight bytes per step: the masks never carry a bit across a byte boundary.
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        uint64_t word;
        std::memcpy(&word, data + i, 8);
        word = reverseBitsInEachByte(word);
        std::memcpy(data + i, &word, 8);
    }
    for (; i < size; ++i)
        data[i] = static_cast<uint8_t>(reverseBitsInEachByte(data[i]));
}

std::vector<uint8_t> readDesignFile(const std::string& path)
{
    if (logEnabled(LogKind::Debug))
        writeLog(LogKind::Debug, "Read FPGA design from: " + path);
    std::vector<uint8_t> design = readFile(path);
    reverseBits(design.data(), design.size());
    return design;
}

std::vector<uint8_t> decompressDesign(const void* data, int32_t size)
{
    if (logEnabled(LogKind::Debug))
        writeLog(LogKind::Debug, "Decompress FPGA design.");
    // The form cannot be shorter than its own size field; reading on would leave the buffer.
    if (size < 4)
        ORVEX_FAIL("Compressed FPGA design is shorter than its size field.");
    const auto* bytes = static_cast<const uint8_t*>(data);
    const uint32_t expected = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                              static_cast<uint32_t>(bytes[2]) << 16 |
                              static_cast<uint32_t>(bytes[3]) << 24;
    // An empty result has no storage for zlib to write to.
    if (expected == 0)
        ORVEX_FAIL("Failed to decompress FPGA design.");
    std::vector<uint8_t> design(expected);
    uLongf unpacked = expected;
    if (uncompress(design.data(), &unpacked, bytes + 4, static_cast<uLong>(size - 4)) != Z_OK)
        ORVEX_FAIL("Failed to decompress FPGA design.");
    if (unpacked != expected)
        ORVEX_FAIL("Decompressed size not equal to expected size.");
    return design;
}

}  // namespace orvex::core

#include "fpga.h"

#include "global.h"

#include <zlib.h>

#include <algorithm>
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

// Storage for the first bytes unpacked; it doubles from there.
constexpr std::size_t firstStorage = 1 << 20;

// One inflate stream, ended when it goes.
class ZStream : public z_stream {
public:
    ZStream() : z_stream{}
    {
        if (inflateInit(this) != Z_OK)
            ORVEX_FAIL("Failed to decompress FPGA design.");
    }
    ZStream(const ZStream&) = delete;
    ZStream& operator=(const ZStream&) = delete;
    ~ZStream() { inflateEnd(this); }
};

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
    ZStream stream;
    stream.next_in = const_cast<Bytef*>(bytes + 4);
    stream.avail_in = static_cast<uInt>(size - 4);
    // The storage grows with what the stream really holds, up to the size field: the field alone
    // may announce gigabytes that never come.
    std::vector<uint8_t> design;
    int status = Z_OK;
    while (status == Z_OK) {
        const std::size_t unpacked = stream.total_out;
        if (unpacked == design.size() && unpacked < expected)
            design.resize(std::min<std::size_t>(expected, std::max(2 * unpacked, firstStorage)));
        stream.next_out = design.data() + unpacked;
        stream.avail_out = static_cast<uInt>(design.size() - unpacked);
        // With the storage full it still takes the stream's end, or fails as the output is short.
        status = inflate(&stream, Z_NO_FLUSH);
    }
    if (status != Z_STREAM_END)
        ORVEX_FAIL("Failed to decompress FPGA design.");
    if (stream.total_out != expected)
        ORVEX_FAIL("Decompressed size not equal to expected size.");
    return design;
}

}  // namespace orvex::core

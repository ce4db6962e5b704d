// Design files, the bit reversal, the compressed design form, the flash layout table and the
// compiled-in flash loader design.
#include "DesignFile.h"
#include "FlashInfo.h"
#include "CaseName.h"

#include <QResource>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <ostream>
#include <stdexcept>
#include <string>

namespace {

// The loader design's unpacked size in bytes. The resource's big-endian header 0x00947A5C gives
// 9,730,652. It is reused as a realistic size for the compression test.
constexpr std::size_t bitstreamSize = 9730652;

// Builds a char vector from int literals so that values above 0x7F can be written plainly.
std::vector<char> toBytes(std::initializer_list<int> values)
{
    std::vector<char> bytes;
    for (int value : values)
        bytes.push_back(static_cast<char>(value));
    return bytes;
}

struct Reversal {
    int in;
    int out;
};

// Prints a case in hex, as in "0x35 to 0xac", for gtest's failure messages.
std::ostream& operator<<(std::ostream& out, const Reversal& r)
{
    return out << std::hex << "0x" << r.in << " to 0x" << r.out;
}

class BitReversal : public testing::TestWithParam<Reversal> {};

// Reversal is its own inverse, so each pair is checked in both directions. 0x66 and 0x99 map to
// themselves.
TEST_P(BitReversal, MapsEachByte)
{
    EXPECT_EQ(reverseBits(static_cast<uint8_t>(GetParam().in)), GetParam().out);
    EXPECT_EQ(reverseBits(static_cast<uint8_t>(GetParam().out)), GetParam().in);
}

INSTANTIATE_TEST_SUITE_P(Examples, BitReversal,
                         testing::Values(Reversal{0x01, 0x80}, Reversal{0x35, 0xAC}, Reversal{0xAA, 0x55},
                                         Reversal{0xBB, 0xDD}, Reversal{0x00, 0x00}, Reversal{0xFF, 0xFF},
                                         Reversal{0x66, 0x66}, Reversal{0x99, 0x99}, Reversal{0x0F, 0xF0}),
                         testsupport::CaseName());

// For all 256 bytes, bit i of the input must equal bit 7 − i of the output. For example, 0x01 sets
// only bit 7 of the result.
TEST(BitReversal, MovesEveryBitToItsMirrorPosition)
{
    for (int byte = 0; byte < 256; ++byte)
        for (int bit = 0; bit < 8; ++bit)
            EXPECT_EQ((reverseBits(static_cast<uint8_t>(byte)) >> (7 - bit)) & 1, (byte >> bit) & 1)
                << "byte " << byte << " bit " << bit;
}

// reverseBits changes every byte of bytes in place. Applying it twice restores the original,
// including the zero byte.
TEST(DesignFile, ReversesEveryByteInPlaceAndTwiceGivesTheBytesBack)
{
    DesignFile design;
    design.bytes = toBytes({0x01, 0x35, 0xAA, 0xBB, 0x00});
    design.reverseBits();
    EXPECT_EQ(design.bytes, toBytes({0x80, 0xAC, 0x55, 0xDD, 0x00}));
    design.reverseBits();
    EXPECT_EQ(design.bytes, toBytes({0x01, 0x35, 0xAA, 0xBB, 0x00}));
}

class DesignFileLoad : public testing::Test {
protected:
    // Writes in binary mode so the content reaches the file byte for byte, with no newline
    // translation.
    std::string write(const std::string& name, const std::string& content)
    {
        const std::string path = folder.filePath(QString::fromStdString(name)).toStdString();
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    QTemporaryDir folder;
};

TEST_F(DesignFileLoad, ReadsTheWholeFileInItsStoredOrder)
{
    // 20000 bytes of i × 7 wrapped to a byte cover every value. The UTF-8 name checks the QString
    // path conversion, and the earlier {1, 2, 3} must be replaced, not appended to.
    std::string content(20000, '\0');
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 7);
    const std::string path = write("d\xC3\xA9sign.bin", content);  // a UTF-8 name
    DesignFile design;
    design.bytes = toBytes({1, 2, 3});
    ASSERT_TRUE(design.load(QString::fromUtf8(path.c_str())));
    EXPECT_EQ(std::string(design.bytes.begin(), design.bytes.end()), content);
}

TEST_F(DesignFileLoad, EmptyFileGivesEmptyDesign)
{
    DesignFile design;
    design.bytes = toBytes({1, 2, 3});
    // An empty file loads successfully and clears the earlier bytes.
    ASSERT_TRUE(design.load(QString::fromStdString(write("empty.bin", ""))));
    EXPECT_TRUE(design.bytes.empty());
}

TEST_F(DesignFileLoad, FailureLeavesTheBytesAsTheyWere)
{
    // A sysfs attribute claims a size of a page but reads as a few bytes: a short read.
    const char* shortRead = "/sys/devices/system/cpu/online";
    // Three failing paths: a missing file, a directory, and a sysfs file that reads short. The
    // empty string for a system without that sysfs file is skipped. Every failure must leave the
    // earlier bytes untouched.
    const std::string cases[] = {folder.filePath("missing.bin").toStdString(), folder.path().toStdString(),
                                 std::ifstream(shortRead) ? shortRead : ""};
    for (const std::string& path : cases) {
        if (path.empty())
            continue;
        DesignFile design;
        design.bytes = toBytes({1, 2, 3});
        EXPECT_FALSE(design.load(QString::fromStdString(path))) << path;
        EXPECT_EQ(design.bytes, toBytes({1, 2, 3})) << path;
    }
}

TEST(DesignFileCompress, EmptyDesignGivesFourZeroBytes)
{
    DesignFile design;
    // An empty design compresses to a zero length field alone, with no zlib stream.
    design.compress();
    EXPECT_EQ(design.bytes, toBytes({0, 0, 0, 0}));
}

TEST(DesignFileCompress, LittleEndianLengthThenZlibStreamOfTheBytes)
{
    DesignFile design;
    design.bytes.resize(bitstreamSize);
    // Every 251st byte holds i / 251 wrapped to a byte, and all others are zero, so the data is
    // large but compresses well.
    for (std::size_t i = 0; i < design.bytes.size(); ++i)
        design.bytes[i] = static_cast<char>(i % 251 == 0 ? i / 251 : 0);
    const std::vector<char> original = design.bytes;
    design.compress();

    ASSERT_GT(design.bytes.size(), 6u);
    // 9,730,652 is 0x00947A5C, stored least significant byte first.
    EXPECT_EQ(std::vector<char>(design.bytes.begin(), design.bytes.begin() + 4), toBytes({0x5C, 0x7A, 0x94, 0x00}));
    // zlib header of the highest compression level
    EXPECT_EQ(static_cast<uint8_t>(design.bytes[4]), 0x78);
    EXPECT_EQ(static_cast<uint8_t>(design.bytes[5]), 0xDA);

    // qUncompress expects a big-endian length before the zlib stream. Reversing the first four
    // bytes turns the result into that form, so Qt can unpack it and check it against the
    // original.
    std::vector<char> bigEndian = design.bytes;
    std::reverse(bigEndian.begin(), bigEndian.begin() + 4);
    const QByteArray packed(bigEndian.data(), static_cast<int>(bigEndian.size()));
    const QByteArray unpacked = qUncompress(packed);
    EXPECT_EQ(std::vector<char>(unpacked.begin(), unpacked.end()), original);
}

struct BoardIds {
    uint16_t vid;
    uint16_t pid;
};

std::ostream& operator<<(std::ostream& out, const BoardIds& ids)
{
    return out << std::hex << ids.vid << ':' << ids.pid;
}

class FlashInfoFallback : public testing::TestWithParam<BoardIds> {};

// Any ids other than 2A9D:7E41 give the fallback layout: no loader design, 0xFFFFFFFF for the data
// base and the chip erase register, and zero for the sector fields. The cases include neighbouring
// ids, swapped ids and both extremes.
TEST_P(FlashInfoFallback, OtherBoardsHaveNoFlashSupport)
{
    const FlashInfo info = flashInfo(GetParam().vid, GetParam().pid);
    EXPECT_TRUE(info.loaderDesign.isEmpty());
    EXPECT_EQ(info.dataBase, 0xFFFFFFFFu);
    EXPECT_EQ(info.chipEraseRegister, 0xFFFFFFFFu);
    EXPECT_EQ(info.sectorEraseBase, 0u);
    EXPECT_EQ(info.sectorSize, 0u);
    EXPECT_EQ(info.sectorCount, 0u);
    EXPECT_TRUE(info.loadLoaderDesign().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Ids, FlashInfoFallback,
                         testing::Values(BoardIds{0x2A9D, 0x7E42}, BoardIds{0x2A9C, 0x7E41},
                                         BoardIds{0x7E41, 0x2A9D}, BoardIds{0, 0}, BoardIds{0xFFFF, 0xFFFF}),
                         testsupport::CaseName());

TEST(FlashInfoTable, SupportedBoard)
{
    // eraseArea is sectorSize × sectorCount: 0x10000 × 150 = 9,830,400 bytes.
    const FlashInfo info = flashInfo(0x2A9D, 0x7E41);
    EXPECT_EQ(info.loaderDesign, ":/designs/VKA12");
    EXPECT_EQ(info.dataBase, 0x84000000u);
    EXPECT_EQ(info.chipEraseRegister, 0u);
    EXPECT_EQ(info.sectorEraseBase, 0x86000000u);
    EXPECT_EQ(info.sectorSize, 0x10000u);
    EXPECT_EQ(info.sectorCount, 150u);
    EXPECT_EQ(info.eraseArea(), 9830400u);
}

TEST(FlashInfoTable, DesignsUpToTheErasedAreaFit)
{
    const FlashInfo info = flashInfo(0x2A9D, 0x7E41);
    // A design exactly as large as the erased area fits. One byte more throws a runtime_error
    // whose text gives both sizes.
    EXPECT_NO_THROW(info.requireRoomFor(0));
    EXPECT_NO_THROW(info.requireRoomFor(9830400));
    try {
        info.requireRoomFor(9830401);
        ADD_FAILURE() << "one byte too many fits";
    } catch (const std::runtime_error& refusal) {
        EXPECT_STREQ(refusal.what(), "Design too large for the flash: 9830401 bytes, at most 9830400 bytes fit.");
    }
    // The extent of a chip erase is not in the table: nothing is refused.
    FlashInfo chipErase = info;
    // A sectorSize of 0 means a chip erase, so no size is refused, even UINT64_MAX.
    chipErase.sectorSize = 0;
    EXPECT_NO_THROW(chipErase.requireRoomFor(UINT64_MAX));
}

TEST(LoaderDesign, ResourceHoldsTheQCompressForm)
{
    // The resource is stored with Qt's zlib compression. Its content is itself in the qCompress
    // form: a big-endian length, then a zlib stream. It stays under 1,000,000 bytes.
    const QResource resource(":/designs/VKA12");
    ASSERT_TRUE(resource.isValid());
    EXPECT_EQ(resource.compressionAlgorithm(), QResource::ZlibCompression);
    const QByteArray data = QByteArray::fromRawData(reinterpret_cast<const char*>(resource.data()),
                                                    static_cast<int>(resource.size()));
    ASSERT_GT(data.size(), 6);
    EXPECT_EQ(data.left(4), QByteArray("\x00\x94\x7A\x5C", 4));  // 9,730,652, big-endian
    EXPECT_EQ(static_cast<uint8_t>(data[4]), 0x78);               // zlib header
    EXPECT_LT(data.size(), 1000000);
}

TEST(LoaderDesign, UnpackedAndReversedForTheBoard)
{
    // loadLoaderDesign unpacks the resource and reverses every byte, giving the full
    // 9,730,652-byte design.
    const QByteArray design = flashInfo(0x2A9D, 0x7E41).loadLoaderDesign();
    ASSERT_EQ(static_cast<std::size_t>(design.size()), bitstreamSize);
    // The leading padding is all 0xFF, which reversal leaves unchanged.
    EXPECT_EQ(design.left(32), QByteArray(32, '\xFF'));
    // 0x000000BB and 0x11220044 reversed byte by byte, two words 0xFFFFFFFF, the sync word, "FLSH"
    EXPECT_EQ(design.mid(32, 24), QByteArray("\x00\x00\x00\xDD\x88\x44\x00\x22"
                                             "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"
                                             "\x55\x99\xAA\x66\x62\x32\xCA\x12",
                                             24));
}

TEST(LoaderDesign, MatchesTheGeneratedFile)
{
    // FLASH_LOADER_DESIGN is a build-time path to the stored design. Reversing its bytes must give
    // exactly what loadLoaderDesign returns; the four-iterator std::equal also compares the
    // lengths.
    std::ifstream file(FLASH_LOADER_DESIGN, std::ios::binary);
    ASSERT_TRUE(file) << FLASH_LOADER_DESIGN;
    const std::string stored((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    DesignFile expected;
    expected.bytes.assign(stored.begin(), stored.end());
    expected.reverseBits();
    const QByteArray design = flashInfo(0x2A9D, 0x7E41).loadLoaderDesign();
    EXPECT_TRUE(std::equal(design.begin(), design.end(), expected.bytes.begin(), expected.bytes.end()));
}

}  // namespace

// Design files, bit reversal and the compressed design form.
#include "CompressedForm.h"
#include "FailureText.h"
#include "src/fpga.h"
#include "src/global.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <unistd.h>
#include <string>

namespace orvex::core {
namespace {

using ::testing::MatchesRegex;
using ::testing::StartsWith;

using orvex::core::testing::compressedForm;
using orvex::core::testing::failureOf;

// A reference that moves bit k to bit 7-k, one bit at a time. For example, 0x01 becomes 0x80, and
// 0x35 (00110101) becomes 0xAC (10101100).
uint8_t reversedByBits(uint8_t b)
{
    uint8_t r = 0;
    for (int k = 0; k < 8; ++k)
        if (b & (1 << k))
            r = static_cast<uint8_t>(r | (1 << (7 - k)));
    return r;
}

TEST(BitReversal, MatchesBitByBitReversalOnEveryByteAndOffset)
{
    // 256 values plus an odd tail, so both the word loop and the byte loop run.
    std::vector<uint8_t> data(256 + 7);
    // 37 is odd, so i*37 taken modulo 256 gives each byte value exactly once for i from 0 to 255.
    // The last seven entries form the tail.
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 37);
    std::vector<uint8_t> expected(data.size());
    for (std::size_t i = 0; i < data.size(); ++i)
        expected[i] = reversedByBits(data[i]);
    reverseBits(data.data(), data.size());
    EXPECT_EQ(data, expected);

    // 0xAA becomes 0x55. The values 0x00, 0xFF, 0x66 and 0x99 read the same in both directions, so
    // they come back unchanged.
    uint8_t known[] = {0x01, 0x35, 0xAA, 0x00, 0xFF, 0x66, 0x99};
    reverseBits(known, sizeof known);
    EXPECT_EQ(std::vector<uint8_t>(known, known + 7),
              (std::vector<uint8_t>{0x80, 0xAC, 0x55, 0x00, 0xFF, 0x66, 0x99}));
}

class DesignFileTest : public ::testing::Test {
protected:
    // The temporary stream is destroyed at the end of the statement. That closes the file, so its
    // bytes are complete before any test reads it.
    std::string write(const std::vector<uint8_t>& content)
    {
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(content.data()),
                   static_cast<std::streamsize>(content.size()));
        return path;
    }
    void TearDown() override { std::remove(path.c_str()); }

    // The process id and the test name go into the path, so tests and concurrent runs each get
    // their own file.
    std::string path = ::testing::TempDir() + "orvex_design_" + std::to_string(getpid()) + "_" +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".bin";
};

TEST_F(DesignFileTest, FileBytesAreReversedAndTwiceGivesTheFileBack)
{
    // Each byte is reversed on its own: 0xAA→0x55, 0x99→0x99, 0x55→0xAA, 0x66→0x66. Reading the
    // file a second time gives the same result, so the file is left as it was.
    const std::vector<uint8_t> content{0xAA, 0x99, 0x55, 0x66, 0x01, 0x02, 0x03, 0x04, 0x05};
    write(content);
    auto design = readDesignFile(path);
    EXPECT_EQ(std::vector<uint8_t>(design.begin(), design.begin() + 4),
              (std::vector<uint8_t>{0x55, 0x99, 0xAA, 0x66}));
    EXPECT_EQ(readDesignFile(path), design);
    reverseBits(design.data(), design.size());
    EXPECT_EQ(design, content);
}

TEST_F(DesignFileTest, EmptyFileIsAnEmptyDesign)
{
    write({});
    EXPECT_TRUE(readDesignFile(path).empty());
}

TEST_F(DesignFileTest, FileThatDoesNotOpenNamesThePathAsPassed)
{
    // A folder is no design file, although a stream opens on it here.
    for (const std::string& unopenable : {::testing::TempDir() + "no/such/Design.bin", ::testing::TempDir()})
        EXPECT_THAT(failureOf([&] { readDesignFile(unopenable); }),
                    MatchesRegex("Can't open file: " + unopenable +
                                 " \\[baseapi/src/global\\.cpp:[0-9]+\\]"));
}

#if SIZE_MAX <= UINT32_MAX  // only a 32-bit build cannot hold such a file
TEST_F(DesignFileTest, FileLargerThanTheAddressSpaceFailsBeforeReading)
{
    write({});
    // Sparse: the file claims 4 GiB + 1 byte without taking the disk space.
    ASSERT_EQ(::truncate64(path.c_str(), (off64_t{1} << 32) + 1), 0);
    // The failure text comes from the checked numeric conversion of the file size.
    EXPECT_EQ(failureOf([&] { readDesignFile(path); }), "bad numeric conversion: positive overflow");
}
#endif

TEST_F(DesignFileTest, DebugLineNamesTheFileAboveLevelTwo)
{
    write({1});
    // At level 3 the debug line is printed. At level 2 it is not, so the capture holds exactly one
    // line.
    logLevel = 3;
    ::testing::internal::CaptureStdout();
    readDesignFile(path);
    logLevel = 2;
    readDesignFile(path);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "DBG: Read FPGA design from: " + path + "\n");
}

std::vector<uint8_t> hundredBytes()
{
    // Holds the bytes 1 to 100. Because none is zero, a wrong or shifted output shows.
    std::vector<uint8_t> design(100);
    for (std::size_t i = 0; i < design.size(); ++i)
        design[i] = static_cast<uint8_t>(i + 1);
    return design;
}

TEST(DecompressDesign, UnpacksExactlyTheAnnouncedBytesUnreversed)
{
    // The second argument is the size written into the form's size field. The unpacked bytes equal
    // the input and are not bit-reversed, unlike a design read from a file.
    auto form = compressedForm(hundredBytes(), 100);
    EXPECT_EQ(decompressDesign(form.data(), static_cast<int32_t>(form.size())), hundredBytes());
    // Bytes behind the end of the stream change nothing.
    form.insert(form.end(), {1, 2, 3});
    EXPECT_EQ(decompressDesign(form.data(), static_cast<int32_t>(form.size())), hundredBytes());
}

struct BadFormCase {
    const char* name;
    std::vector<uint8_t> form;
    // The failure text is a regular expression, and the source location is appended to it in the
    // test.
    int32_t size;  // -1: the form's own length
    std::string text;
};

class DecompressFailure : public ::testing::TestWithParam<BadFormCase> {};

TEST_P(DecompressFailure, FailsWithItsText)
{
    const BadFormCase& c = GetParam();
    // The sentinel -1 is replaced here by the form's real length.
    const int32_t size = c.size == -1 ? static_cast<int32_t>(c.form.size()) : c.size;
    EXPECT_THAT(failureOf([&] { decompressDesign(c.form.data(), size); }),
                MatchesRegex(c.text + " \\[baseapi/src/fpga\\.cpp:[0-9]+\\]"));
}

std::vector<uint8_t> damagedChecksum()
{
    auto form = compressedForm(hundredBytes(), 100);
    // Flips the lowest bit of the last byte, and decompression then fails.
    form.back() ^= 0x01;
    return form;
}

// A size field one below the data gives the general failure, while one above gives the size
// mismatch text. Three bytes are rejected as shorter than the size field, and a negative size is
// treated the same way. Four zero bytes pass that check and fail in decompression.
INSTANTIATE_TEST_SUITE_P(
    Forms, DecompressFailure,
    ::testing::Values(
        BadFormCase{"SizeFieldTooSmall", compressedForm(hundredBytes(), 99), -1,
                    "Failed to decompress FPGA design\\."},
        BadFormCase{"SizeFieldTooLarge", compressedForm(hundredBytes(), 101), -1,
                    "Decompressed size not equal to expected size\\."},
        BadFormCase{"EmptyDesign", {0, 0, 0, 0}, -1, "Failed to decompress FPGA design\\."},
        BadFormCase{"EmptyStreamOfSizeZero", compressedForm({}, 0), -1,
                    "Failed to decompress FPGA design\\."},
        BadFormCase{"DamagedChecksum", damagedChecksum(), -1, "Failed to decompress FPGA design\\."},
        BadFormCase{"Truncated", compressedForm(hundredBytes(), 100), 20,
                    "Failed to decompress FPGA design\\."},
        BadFormCase{"ShorterThanSizeField", {100, 0, 0}, 3,
                    "Compressed FPGA design is shorter than its size field\\."},
        BadFormCase{"NegativeSize", {100, 0, 0, 0}, -5,
                    "Compressed FPGA design is shorter than its size field\\."}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvex::core

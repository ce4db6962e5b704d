// The firmware image format: what it writes reads back, and every unsound file is refused by name.
#include "FirmwareImage.h"
#include "CaseName.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <functional>

using namespace simhost;

namespace {

// The shared sample image; the round trip compares back.payload with a second example().payload,
// so makeFirmwarePayload must give equal bytes for equal arguments.
FirmwareImage example()
{
    FirmwareImage image;
    image.deviceType = 0x01020304;
    image.fwMajor = -2;
    image.fwMinor = 17;
    image.payload = makeFirmwarePayload(1000, 5);
    return image;
}

// Returns the text of the invalid_argument that parseFirmwareImage throws, or "(accepted)" when it
// returns; any other exception escapes and fails the test.
std::string refusal(const std::string& file)
{
    try {
        parseFirmwareImage(file);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "(accepted)";
}

std::string crcText(const std::string& bytes)
{
    char text[16];
    // zlib's crc32, started at 0 and printed as 0x and eight upper-case hex digits, so the
    // expected message matches only if the parser prints its CRCs the same way; the 16-byte buffer
    // holds the ten characters and the NUL.
    std::snprintf(text, sizeof text, "0x%08lX", crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), uInt(bytes.size())));
    return text;
}

struct BadFile {
    // Case name; PrintTo shows it in test output.
    const char* fault;
    std::function<std::string(std::string)> spoil;  // from a sound image of example()
    std::string message;
};

void PrintTo(const BadFile& c, std::ostream* out)
{
    *out << c.fault;
}

}  // namespace

TEST(FirmwareImage, WritesTheDocumentedHeaderAndReadsItBack)
{
    const std::string file = makeFirmwareImage(example());
    ASSERT_EQ(file.size(), firmwareHeaderSize + 1000);
    // deviceType 0x01020304 is stored little-endian as 04 03 02 01, fwMajor -2 as the byte FE and
    // fwMinor 17 as 11, then two zero bytes; only 16 of the 20 header bytes are compared here.
    EXPECT_EQ(file.substr(0, 12), std::string("OXFW\x04\x03\x02\x01\xFE\x11\0\0", 12));
    // Bytes 12 to 15 hold the payload length: 1000 = 0x3E8, stored as E8 03 00 00.
    EXPECT_EQ(file.substr(12, 4), std::string("\xE8\x03\0\0", 4));
    const FirmwareImage back = parseFirmwareImage(file);
    EXPECT_EQ(back.deviceType, 0x01020304u);
    EXPECT_EQ(back.fwMajor, -2);
    EXPECT_EQ(back.fwMinor, 17);
    EXPECT_EQ(back.payload, example().payload);
    // An empty payload is a sound image too (its CRC-32 is 0).
    EXPECT_EQ(parseFirmwareImage(makeFirmwareImage(FirmwareImage{})).payload, "");
}

class FirmwareImageRefusals : public ::testing::TestWithParam<BadFile> {};

TEST_P(FirmwareImageRefusals, NameTheFault)
{
    EXPECT_EQ(refusal(GetParam().spoil(makeFirmwareImage(example()))), GetParam().message);
}

// Each case spoils a fresh image of example(). "too large" rewrites the length field to 01 00 08
// 00, which is 0x80001 = 524289, one byte over the limit. "payload flipped" builds both CRCs with
// crcText, from the sound payload and from the payload with the low bit of its last byte flipped.
INSTANTIATE_TEST_SUITE_P(
    Cases, FirmwareImageRefusals,
    ::testing::Values(
        BadFile{"empty", [](std::string) { return std::string(); },
                "short file: 0 bytes, the header alone takes 20"},
        BadFile{"header cut", [](std::string f) { return f.substr(0, 19); },
                "short file: 19 bytes, the header alone takes 20"},
        BadFile{"magic", [](std::string f) { f[3] = 'X'; return f; }, "bad magic: not a firmware image"},
        BadFile{"payload cut", [](std::string f) { return f.substr(0, f.size() - 1); },
                "short file: the header announces 1000 payload bytes, the file holds 999"},
        BadFile{"trailing bytes", [](std::string f) { return f + "ab"; }, "2 bytes after the 1000-byte payload"},
        BadFile{"payload flipped", [](std::string f) { f.back() ^= 1; return f; },
                "CRC-32 mismatch: the header says " + crcText(example().payload) + ", the payload has " +
                    crcText([] { std::string p = example().payload; p.back() ^= 1; return p; }())},
        BadFile{"too large", [](std::string f) { f[12] = 1; f[13] = 0; f[14] = 8; return f; },
                "payload of 524289 bytes is larger than the controller's 524288-byte program memory"}),
                         testsupport::CaseName());

TEST(FirmwareImage, SizeLimitsHoldToTheByte)
{
    struct Case {
        std::size_t payload;
        std::size_t trailing;  // bytes after the payload
        std::string outcome;
    };
    // The limit itself is accepted and one byte more is refused; trailing bytes are counted even
    // after an empty payload, and the message keeps "1 bytes" as written.
    const Case cases[] = {
        {firmwarePayloadLimit, 0, "(accepted)"},
        {firmwarePayloadLimit + 1, 0, "payload of 524289 bytes is larger than the controller's 524288-byte program memory"},
        {firmwarePayloadLimit, 1, "1 bytes after the 524288-byte payload"},
        {0, 1, "1 bytes after the 0-byte payload"},
    };
    for (const Case& c : cases) {
        FirmwareImage image = example();
        // The payload gets the case size; c.trailing zero bytes are appended to the finished image
        // before parsing.
        image.payload = makeFirmwarePayload(c.payload, 9);
        EXPECT_EQ(refusal(makeFirmwareImage(image) + std::string(c.trailing, '\0')), c.outcome)
            << c.payload << " + " << c.trailing;
    }
}

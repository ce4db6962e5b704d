// The exported functions end to end against the simulated host.
#include "ApiTestSupport.h"
#include "CaseName.h"

#include <orvex.h>

#include <SimHost.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <unistd.h>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace orvex::apitest {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The ids that enumerate() filters by when none are given. A host board described without its own
// id pair is listed under them, as boards A and C are in EnumerationFiltersByVendorAndProduct.
constexpr uint16_t boardVid = 0x2a9d;
constexpr uint16_t boardPid = 0x7e41;
// Serial number of the board that startHost({""}) describes. Tests also use it as the board=
// filter of host control commands, so that a fault or signal hits exactly this board.
const std::string firstSerial = "OX7E41A0000001";

// Puts a backslash before each regex metacharacter so that a failure message matches itself
// literally. "$&" in the replacement stands for the matched character, so "Invalid handle."
// becomes "Invalid handle\.".
std::string escapeRegex(const std::string& text)
{
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

// message, the optional system error part, then " [baseapi/src/FILE.cpp:LINE]": the path within
// the source tree, the same on every machine.
void expectFailureText(const std::string& text, const std::string& message, const char* file,
                       bool systemError)
{
    // regex_match must cover the whole text, so anything after the source suffix fails the check.
    // With message "Invalid handle." and file "orvex", the text "Invalid handle.
    // [baseapi/src/orvex.cpp:88]" matches. A text with a system-error part in between matches only
    // when systemError is true.
    const std::string pattern = escapeRegex(message) +
                                (systemError ? R"( \[ => System error: [^\n]* \])" : "") +
                                R"( \[baseapi/src/)" + file + R"(\.cpp:[0-9]+\])";
    // The text is streamed on mismatch so the failure shows what the library actually wrote.
    EXPECT_TRUE(std::regex_match(text, std::regex(pattern))) << text;
}

// Every test starts with one default board and log level 2, and ends with releaseBoards(). Derived
// fixtures call these SetUp and TearDown first and last.
class ApiTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Level 2 prints ERR and WRN lines but no DBG lines, as LogLevelTest shows. Tests that
        // capture stdout expect exactly that.
        OxSetLogLevel(2);
        // A single board with an empty description takes every default: serial firstSerial,
        // derivate "VKA12-S" and id 3, firmware 1.4.0.
        startHost({""});
    }

    // Runs before the fixture's host member is destroyed, so every device the library still holds
    // is closed while the host that serves it exists.
    void TearDown() override { releaseBoards(); }

    // Each string describes one board as comma-separated key=value options, such as "serial=A" or
    // "pipes=86:bulk". A leading "vvvv:pppp" gives the board other ids.
    void startHost(std::vector<std::string> boards)
    {
        // The old host is destroyed before the new one is built, so two hosts never exist at the
        // same time.
        host.reset();
        host.emplace(std::move(boards));
    }

    // count starts at -1, so a call that reports success but never writes the count shows up as
    // -1. A failure is reported through EXPECT, and the count is still returned.
    int32_t enumerate(uint16_t vid = boardVid, uint16_t pid = boardPid)
    {
        int32_t count = -1;
        EXPECT_EQ(errorText(OxEnumerate(vid, pid, &count)), "");
        return count;
    }

    // Returns 0 when opening fails, after the EXPECT has already recorded the failure text.
    int32_t open(int32_t enumId = 0)
    {
        int32_t handle = 0;
        EXPECT_EQ(errorText(OxOpen(enumId, &handle)), "");
        return handle;
    }

    // Enumerates with the default ids and opens list entry 0. At least one board must be listed.
    int32_t openFirst()
    {
        EXPECT_GE(enumerate(), 1);
        return open(0);
    }

    // Configures the board with a design of that name sent from memory.
    void program(int32_t handle, const char (&name)[5])
    {
        // From memory the library sends the bytes unchanged, so the design is first put into board
        // order, with every byte bit-reversed. The final 0 passes the design uncompressed.
        const auto design = boardOrder(designFile(name));
        ASSERT_EQ(errorText(OxProgramFpgaFromMemory(handle, design.data(),
                                                    static_cast<int32_t>(design.size()), 0)),
                  "");
    }

    // Kept optional so startHost can replace the host partway through a test.
    std::optional<simhost::testing::SimHost> host;
};

// Cleanup before Init, Init twice and Cleanup twice in a row must each return 0. None of them
// depends on the state the one before it left behind.
TEST_F(ApiTest, LibraryWideFunctionsWorkInAnyOrder)
{
    int32_t major = 0, minor = 0, build = 0;
    const std::vector<std::function<int32_t()>> calls{
        [] { return OxCleanup(); }, [] { return OxInit(); },
        [&] { return OxGetVersion(&major, &minor, &build); }, [] { return OxSetLogLevel(2); },
        [] { return OxInit(); }, [] { return OxCleanup(); }, [] { return OxCleanup(); }};
    for (const auto& call : calls)
        EXPECT_EQ(call(), 0);
    EXPECT_EQ(major, 1);
}

// Identity values the default board reports. An empty user id is an empty string, not a failure.
TEST_F(ApiTest, IdentityOfTheDefaultBoard)
{
    const int32_t handle = openFirst();
    EXPECT_EQ(textOf(OxGetSerialNumber, handle), firstSerial);
    EXPECT_EQ(textOf(OxGetDerivateInfo, handle), "VKA12-S");
    EXPECT_EQ(textOf(OxGetUserId, handle), "");
    int32_t id = -1;
    EXPECT_EQ(OxGetDerivateId(handle, &id), 0);
    EXPECT_EQ(id, 3);
    int32_t major = -1, minor = -1, build = -1;
    EXPECT_EQ(OxGetFirmwareVersion(handle, &major, &minor, &build), 0);
    EXPECT_EQ(std::vector<int32_t>({major, minor, build}), std::vector<int32_t>({1, 4, 0}));
    EXPECT_EQ(OxClose(handle), 0);
}

// On success the whole buffer past the text is zero, not just the first byte. handle - 1 is a
// handle other than the one opened here; calls with it must fail and leave both the buffer and the
// integer output as they were.
TEST_F(ApiTest, TextBuffersAreZeroFilledWholeAndOutputsUntouchedOnFailure)
{
    const int32_t handle = openFirst();
    std::vector<char> buffer(OX_TEXT_BUFFER_SIZE, 'x');
    ASSERT_EQ(OxGetSerialNumber(handle, buffer.data()), 0);
    EXPECT_EQ(std::string(buffer.data()), firstSerial);
    EXPECT_TRUE(std::all_of(buffer.begin() + firstSerial.size(), buffer.end(),
                            [](char c) { return c == 0; }));

    std::fill(buffer.begin(), buffer.end(), 'x');
    int32_t id = 77;
    const int32_t stale = handle - 1;
    EXPECT_NE(OxGetSerialNumber(stale, buffer.data()), 0);
    EXPECT_NE(OxGetDerivateId(stale, &id), 0);
    EXPECT_EQ(buffer[0], 'x');
    EXPECT_EQ(id, 77);
}

// With one board listed, enum id 1 is out of range. The handle output keeps its 12345, and the
// text ends in the source file name and line digits.
TEST_F(ApiTest, FailureTextCarriesTheSourcePathAndIsFetchedOnce)
{
    EXPECT_EQ(enumerate(), 1);
    int32_t handle = 12345;
    const int32_t result = OxOpen(1, &handle);
    ASSERT_NE(result, 0);
    EXPECT_EQ(handle, 12345);
    const std::string text = errorText(result);
    const std::string prefix = "Enum id out of range. [baseapi/src/orvex.cpp:";
    ASSERT_THAT(text, StartsWith(prefix));
    EXPECT_TRUE(std::regex_match(text.substr(prefix.size()), std::regex("[0-9]+\\]"))) << text;

    // Fetched once: afterwards the number is unknown and gives an empty, zero-filled buffer.
    std::vector<char> buffer(OX_TEXT_BUFFER_SIZE, 'x');
    // The first fetch removed the text, so this second fetch finds the number unknown and
    // zero-fills the whole buffer. An arbitrary number behaves the same way.
    OxGetLastErrorText(result, buffer.data());
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](char c) { return c == 0; }));
    OxGetLastErrorText(0x12345678, buffer.data());
    EXPECT_EQ(buffer[0], 0);
}

// The library checks the file before the handle, so handle 0 is enough to get the file failure,
// whose text is over 20000 characters long.
TEST_F(ApiTest, LongFailureTextIsCutToTheBuffer)
{
    // The failure quotes the path, so a long path makes a long text.
    const std::string path = "/nonexistent/" + std::string(20000, 'p');
    const int32_t result = OxProgramFpgaFromBin(0, path.c_str());
    ASSERT_NE(result, 0);
    std::vector<char> buffer(OX_TEXT_BUFFER_SIZE, 'x');
    OxGetLastErrorText(result, buffer.data());
    EXPECT_EQ(buffer[OX_TEXT_BUFFER_SIZE - 1], 0);
    EXPECT_EQ(std::strlen(buffer.data()), OX_TEXT_BUFFER_SIZE - 1u);
    // A cut text keeps OX_TEXT_BUFFER_SIZE - 1 characters plus the terminator. The source suffix
    // falls past the cut, so only the start of "Can't open file: " + path is compared.
    EXPECT_EQ(std::string(buffer.data()), ("Can't open file: " + path).substr(0, OX_TEXT_BUFFER_SIZE - 1));
}

// Numbers of consecutive failures differ by one. They are compared as uint32_t so that the step
// stays well defined even past the int32 maximum. The texts are fetched in reverse order to show
// that each number keeps its own text.
TEST_F(ApiTest, ErrorNumbersGrowByOneAndEachKeepsItsText)
{
    int32_t handle;
    const int32_t first = OxOpen(-1, &handle);
    const int32_t second = OxClose(-1);
    EXPECT_EQ(static_cast<uint32_t>(second), static_cast<uint32_t>(first) + 1);
    expectFailureText(errorText(second), "Invalid handle.", "orvex", false);
    expectFailureText(errorText(first), "Enum id out of range.", "orvex", false);
}

TEST_F(ApiTest, EnumerationFiltersByVendorAndProduct)
{
    // Boards A and C carry the default ids and B carries 1234:5678, so the default list is A, C.
    // Entry 1 is therefore C.
    startHost({"serial=A", "1234:5678,serial=B", "serial=C"});
    EXPECT_EQ(enumerate(), 2);
    EXPECT_EQ(textOf(OxGetSerialNumber, open(1)), "C");
    // A new enumeration replaces the list, so entry 0 is now B.
    EXPECT_EQ(enumerate(0x1234, 0x5678), 1);
    EXPECT_EQ(textOf(OxGetSerialNumber, open(0)), "B");
    // Matching the vendor alone is not enough, and an empty list makes OxOpen(0) fail.
    EXPECT_EQ(enumerate(0x2a9d, 0x5678), 0);
    int32_t handle;
    expectFailureText(errorText(OxOpen(0, &handle)), "Enum id out of range.", "orvex", false);
}

// No boards is a successful count of 0, and it prints nothing even at level 2.
TEST_F(ApiTest, NoBoardsIsAnEmptyListWithoutLogLines)
{
    startHost({});
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(enumerate(), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

// "hold A on" keeps A's device file busy on the host, so opening A during enumeration fails. The
// library logs the system error as ERR and the ids in lowercase hex as WRN, then leaves A out. B
// moves to index 0.
TEST_F(ApiTest, HeldBoardIsSkippedWithItsWarning)
{
    startHost({"serial=A", "serial=B"});
    host->control("hold A on");
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(enumerate(), 1);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(std::regex_match(
        out, std::regex(R"(ERR: Failed to create handle for device file\. \[ => System error: [^\n]* \]
WRN:    Device with V:P 2a9d:7e41 already in use\.
)")))
        << out;
    const int32_t b = open(0);
    EXPECT_EQ(textOf(OxGetSerialNumber, b), "B");
    EXPECT_EQ(OxClose(b), 0);

    // Once released, A is listed again with the next enumeration.
    host->control("hold A off");
    EXPECT_EQ(enumerate(), 2);
}

// One hardware-id form, with the ids it must parse to.
struct HardwareIdCase {
    const char* name;
    const char* hwid;
    uint16_t vid;
    uint16_t pid;
};

class HardwareIdTest : public ApiTest, public ::testing::WithParamInterface<HardwareIdCase> {};

// The board carries only the hwid under test. It must be found under exactly the parsed ids.
TEST_P(HardwareIdTest, BoardIsListedUnderTheParsedIds)
{
    startHost({std::string("hwid=") + GetParam().hwid});
    EXPECT_EQ(enumerate(GetParam().vid, GetParam().pid), 1);
    EXPECT_EQ(textOf(OxGetSerialNumber, open(0)), firstSerial);
}

// Upper and lower case both parse. Any separator may come before PID_. Hex digits are read up to
// the first non-hex character or the end, so "PID_" at the end gives 0, "7E4" gives 0x7e4, and
// "2A9X" stops at X to give 0x2a9.
INSTANTIATE_TEST_SUITE_P(
    Forms, HardwareIdTest,
    ::testing::Values(HardwareIdCase{"Full", "USB\\VID_2A9D&PID_7E41&REV_0000", 0x2a9d, 0x7e41},
                      HardwareIdCase{"LowerCase", "usb\\vid_2a9d&pid_7e41", 0x2a9d, 0x7e41},
                      HardwareIdCase{"OtherSeparator", "USB\\VID_2A9D#PID_7E41", 0x2a9d, 0x7e41},
                      HardwareIdCase{"EndsAfterPid", "USB\\VID_2A9D&PID_", 0x2a9d, 0},
                      HardwareIdCase{"ShortPid", "USB\\VID_2A9D&PID_7E4", 0x2a9d, 0x7e4},
                      HardwareIdCase{"NonHexInVid", "USB\\VID_2A9X&PID_7E41", 0x2a9, 0x7e41}),
    [](const auto& info) { return std::string(info.param.name); });

// One board with an unparsable hwid makes the whole enumeration fail, even though board A is
// valid. The count output is not written, and the text quotes the hwid.
TEST_F(ApiTest, IncompatibleHardwareIdFailsTheWholeEnumeration)
{
    // The three forms are: a prefix other than USB, no PID_ part, and an empty string.
    for (const std::string hwid : {"HID\\VID_2A9D&PID_7E41", "USB\\VID_2A9D", ""}) {
        startHost({"serial=A", "hwid=" + hwid});
        int32_t count = 99;
        const int32_t result = OxEnumerate(boardVid, boardPid, &count);
        expectFailureText(errorText(result),
                          "Failure in enumeration (incompatible HWID string(" + hwid + ")).",
                          "winusb", false);
        EXPECT_EQ(count, 99);
        // The list stays empty after a failed enumeration.
        int32_t handle;
        expectFailureText(errorText(OxOpen(0, &handle)), "Enum id out of range.", "orvex", false);
    }
}

// Opening a board that is already open fails in the transport with "Already opened.". A closed
// handle is invalid for every call, and reopening gives a handle number different from the closed
// one.
TEST_F(ApiTest, OpenCloseAndReopenRules)
{
    EXPECT_EQ(enumerate(), 1);
    int32_t handle;
    expectFailureText(errorText(OxOpen(-1, &handle)), "Enum id out of range.", "orvex", false);
    const int32_t first = open(0);
    expectFailureText(errorText(OxOpen(0, &handle)), "Already opened.", "winusb", false);
    EXPECT_EQ(textOf(OxGetSerialNumber, first), firstSerial);

    EXPECT_EQ(OxClose(first), 0);
    expectFailureText(errorText(OxClose(first)), "Invalid handle.", "orvex", false);
    expectFailureText(errorText(OxResetFpga(first)), "Invalid handle.", "orvex", false);
    const int32_t second = open(0);
    EXPECT_NE(second, first);

    // Cleanup forgets the handle but leaves the device open until the next enumeration.
    EXPECT_EQ(OxCleanup(), 0);
    // After cleanup, calls with the old handle fail the lookup, yet the device is still open, so
    // reopening it fails until enumerate() releases the list's devices.
    expectFailureText(errorText(OxGetUserId(second, std::vector<char>(OX_TEXT_BUFFER_SIZE).data())),
                      "Invalid handle.", "orvex", false);
    expectFailureText(errorText(OxOpen(0, &handle)), "Already opened.", "winusb", false);
    EXPECT_EQ(enumerate(), 1);
    const int32_t third = open(0);
    EXPECT_EQ(textOf(OxGetSerialNumber, third), firstSerial);
}

// A handle stays usable after a new enumeration. Because A is open and busy, the new list holds
// only B, at index 0.
TEST_F(ApiTest, OpenHandlesSurviveANewEnumeration)
{
    startHost({"serial=A", "serial=B"});
    EXPECT_EQ(enumerate(), 2);
    const int32_t a = open(0);
    // The open board is in use now, so it is left out of the new list with a warning.
    EXPECT_EQ(enumerate(), 1);
    EXPECT_EQ(textOf(OxGetSerialNumber, a), "A");
    EXPECT_EQ(textOf(OxGetSerialNumber, open(0)), "B");
}

// 63 bytes is the longest accepted user id. A 64-byte id fails, logs one ERR line without the
// source suffix, and leaves the stored id unchanged. An empty string erases the id.
TEST_F(ApiTest, UserIdIsWrittenAndErased)
{
    const int32_t handle = openFirst();
    EXPECT_EQ(OxSetUserId(handle, "bench 7"), 0);
    EXPECT_EQ(textOf(OxGetUserId, handle), "bench 7");
    const std::string longest(63, 'u');
    EXPECT_EQ(OxSetUserId(handle, longest.c_str()), 0);
    EXPECT_EQ(textOf(OxGetUserId, handle), longest);
    ::testing::internal::CaptureStdout();
    expectFailureText(errorText(OxSetUserId(handle, std::string(64, 'u').c_str())),
                      "User id is limited to 63 bytes.", "fx3device", false);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "ERR: User id is limited to 63 bytes.\n");
    EXPECT_EQ(textOf(OxGetUserId, handle), longest);
    EXPECT_EQ(OxSetUserId(handle, ""), 0);
    EXPECT_EQ(textOf(OxGetUserId, handle), "");
}

// Derivate byte 255 does not convert to the id. The failure text is the conversion's own, with no
// source suffix, and id keeps its 5. The derivate text is still readable.
TEST_F(ApiTest, ErasedDerivateIdFails)
{
    startHost({"derivate=255,derivate-text=Blank"});
    const int32_t handle = openFirst();
    int32_t id = 5;
    EXPECT_EQ(errorText(OxGetDerivateId(handle, &id)), "bad numeric conversion: negative overflow");
    EXPECT_EQ(id, 5);
    EXPECT_EQ(textOf(OxGetDerivateInfo, handle), "Blank");
}

// Opens the default board and configures it with the EXDS design before each test, so block and
// register calls have a design that answers.
class ConfiguredBoardTest : public ApiTest {
protected:
    void SetUp() override
    {
        ApiTest::SetUp();
        handle = openFirst();
        program(handle, "EXDS");
    }
    int32_t handle = 0;
};

// Sizes from 0 through values on both sides of 8192 up to 1 MiB. The read buffer has one spare
// byte preset to 0xEE; if it changes, the read wrote past the size it was given.
TEST_F(ConfiguredBoardTest, BlocksRoundTripAtEverySizeClass)
{
    for (int32_t size : {0, 4, 8191, 8192, 8193, 65536, 1 << 20}) {
        std::vector<uint8_t> out(static_cast<std::size_t>(size));
        for (std::size_t i = 0; i < out.size(); ++i)
            out[i] = static_cast<uint8_t>(i * 31 + static_cast<std::size_t>(size));
        std::vector<uint8_t> in(out.size() + 1, 0xEE);
        EXPECT_EQ(errorText(OxWriteBlock(handle, 0x100, out.data(), size, 0)), "") << size;
        EXPECT_EQ(errorText(OxReadBlock(handle, 0x100, in.data(), size, 0)), "") << size;
        EXPECT_TRUE(std::equal(out.begin(), out.end(), in.begin())) << size;
        EXPECT_EQ(in.back(), 0xEE) << size;
    }
}

// A register write followed by a read returns the same value.
TEST_F(ConfiguredBoardTest, RegistersAndConstantAddressBlocks)
{
    EXPECT_EQ(OxWriteRegister(handle, 0x40, 0xDEADBEEF), 0);
    uint32_t value = 0;
    EXPECT_EQ(OxReadRegister(handle, 0x40, &value), 0);
    EXPECT_EQ(value, 0xDEADBEEFu);

    // With the constant-address bit every word goes to the one address: the last one stays.
    const uint32_t words[] = {1, 2, 3};
    // All three words go to 0x80, so 0x80 holds 3, and 0x84 never receives the 2.
    EXPECT_EQ(OxWriteBlock(handle, 0x80, words, sizeof words, OX_CONSTANT_ADDRESS), 0);
    EXPECT_EQ(OxReadRegister(handle, 0x80, &value), 0);
    EXPECT_EQ(value, 3u);
    EXPECT_EQ(OxReadRegister(handle, 0x84, &value), 0);
    EXPECT_NE(value, 2u);
    // Other flag bits are ignored.
    EXPECT_EQ(OxWriteBlock(handle, 0x80, words, sizeof words, 0x7FFFFFFE), 0);
    EXPECT_EQ(OxReadRegister(handle, 0x84, &value), 0);
    EXPECT_EQ(value, 2u);
}

// 0x1000000 bytes is refused in both directions, while 0xFFFFFF is accepted. A negative size fails
// its conversion, with the conversion's own text.
TEST_F(ConfiguredBoardTest, BlockArgumentChecks)
{
    std::vector<uint8_t> data(0x1000000);
    expectFailureText(errorText(OxReadBlock(handle, 0, data.data(), 0x1000000, 0)),
                      "Packet size too large.", "fx3device", false);
    expectFailureText(errorText(OxWriteBlock(handle, 0, data.data(), 0x1000000, 0)),
                      "Packet size too large.", "fx3device", false);
    EXPECT_EQ(errorText(OxWriteBlock(handle, 0, data.data(), 0xFFFFFF, 0)), "");
    EXPECT_EQ(errorText(OxReadBlock(handle, 0, data.data(), -1, 0)),
              "bad numeric conversion: negative overflow");
    EXPECT_EQ(errorText(OxWriteBlock(handle, 0, data.data(), -1, 0)),
              "bad numeric conversion: negative overflow");
    // The handle is looked up first.
    expectFailureText(errorText(OxReadBlock(handle + 100, 0, data.data(), -1, 0)),
                      "Invalid handle.", "orvex", false);
    uint32_t value;
    // The board still answers after the refused calls.
    EXPECT_EQ(OxReadRegister(handle, 0, &value), 0);
}

// The file name carries the process id and the test name, so parallel runs and different tests
// never share a file. TearDown removes it before the base fixture releases the boards.
class DesignFileTest : public ApiTest {
protected:
    void TearDown() override
    {
        std::remove(path.c_str());
        ApiTest::TearDown();
    }
    void writeFile(const std::vector<uint8_t>& bytes)
    {
        // Writes the file whole in binary mode, replacing any earlier contents.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    }
    std::string path = ::testing::TempDir() + "orvex_api_" + std::to_string(getpid()) + "_" +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".bin";
};

// A design file in tool order is accepted: the library bit-reverses file bytes before sending
// them. Register 0x1000 round-trips only once the board has taken the design.
TEST_F(DesignFileTest, FileIsBitReversedOnTheWire)
{
    const int32_t handle = openFirst();
    writeFile(designFile("EXDS"));
    EXPECT_EQ(errorText(OxProgramFpgaFromBin(handle, path.c_str())), "");
    // The example design's RAM answers only once the board accepted the design.
    EXPECT_EQ(OxWriteRegister(handle, 0x1000, 0x01020304), 0);
    uint32_t value = 0;
    EXPECT_EQ(OxReadRegister(handle, 0x1000, &value), 0);
    EXPECT_EQ(value, 0x01020304u);

    // The same bytes in board order read from a file are turned once more: no sync word.
    writeFile(boardOrder(designFile("EXDS")));
    expectFailureText(errorText(OxProgramFpgaFromBin(handle, path.c_str())),
                      "FPGA - Done pin has not been toggled, data corruption or invalid design.",
                      "fx3device", false);
}

// The file is read before the handle is looked up. A missing file fails with the file message even
// for handle 0x1234; an existing file gets past that check and reaches the handle check.
TEST_F(DesignFileTest, UnreadableFileIsReportedBeforeTheHandle)
{
    const std::string missing = path + ".missing";
    expectFailureText(errorText(OxProgramFpgaFromBin(0x1234, missing.c_str())),
                      "Can't open file: " + missing, "global", false);
    writeFile(designFile("EXDS"));
    expectFailureText(errorText(OxProgramFpgaFromBin(0x1234, path.c_str())), "Invalid handle.",
                      "orvex", false);
}

// Flag 1 takes the compressed form and flag 0 the plain bytes, and both configure the board. The
// full 64 KiB block then round-trips.
TEST_F(ApiTest, ProgramFromMemoryPlainAndCompressed)
{
    const int32_t handle = openFirst();
    const auto design = boardOrder(designFile("GENR"));
    const auto form = compressedForm(design);
    EXPECT_EQ(errorText(OxProgramFpgaFromMemory(handle, form.data(),
                                                static_cast<int32_t>(form.size()), 1)),
              "");
    EXPECT_EQ(errorText(OxProgramFpgaFromMemory(handle, design.data(),
                                                static_cast<int32_t>(design.size()), 0)),
              "");
    // The generic design has 64 KiB of RAM.
    std::vector<uint8_t> block(65536, 0x3C);
    EXPECT_EQ(OxWriteBlock(handle, 0, block.data(), 65536, 0), 0);
    EXPECT_EQ(OxReadBlock(handle, 0, block.data(), 65536, 0), 0);

    // A design in memory is sent as it is: file order has no sync word for the board.
    const auto fileOrder = designFile("GENR");
    expectFailureText(errorText(OxProgramFpgaFromMemory(
                          handle, fileOrder.data(), static_cast<int32_t>(fileOrder.size()), 0)),
                      "FPGA - Done pin has not been toggled, data corruption or invalid design.",
                      "fx3device", false);
    // A negative size is refused before anything is sent.
    expectFailureText(errorText(OxProgramFpgaFromMemory(handle, design.data(), -1, 0)),
                      "Invalid FPGA design size.", "orvex", false);
}

// The compressed form needs at least its 4-byte size field, so 3 bytes fail, and so does size -2.
// The design is 4096 bytes: a field of 4095 leaves too little room, so inflation fails, and 4097
// inflates to a size other than the field.
TEST_F(ApiTest, DamagedCompressedDesignsFailBeforeTheBoard)
{
    const int32_t handle = openFirst();
    auto form = compressedForm(boardOrder(designFile("EXDS")));
    const uint8_t three[3] = {1, 0, 0};
    expectFailureText(errorText(OxProgramFpgaFromMemory(handle, three, 3, 1)),
                      "Compressed FPGA design is shorter than its size field.", "fpga", false);
    expectFailureText(errorText(OxProgramFpgaFromMemory(handle, three, -2, 1)),
                      "Compressed FPGA design is shorter than its size field.", "fpga", false);
    const auto withSizeField = [&](uint32_t size) {
        std::memcpy(form.data(), &size, 4);
        return OxProgramFpgaFromMemory(handle, form.data(), static_cast<int32_t>(form.size()), 1);
    };
    expectFailureText(errorText(withSizeField(4095)), "Failed to decompress FPGA design.", "fpga",
                      false);
    expectFailureText(errorText(withSizeField(4097)),
                      "Decompressed size not equal to expected size.", "fpga", false);
}

// With InitB held low, configuration fails at InitB. With Done held low, it fails at Done. Once
// both signals are normal again, the same design is accepted, and the FPGA reset succeeds.
TEST_F(ApiTest, ConfigurationSignalsThatDoNotToggle)
{
    const int32_t handle = openFirst();
    const auto design = boardOrder(designFile("EXDS"));
    const auto size = static_cast<int32_t>(design.size());
    host->control("signal " + firstSerial + " initb low");
    expectFailureText(errorText(OxProgramFpgaFromMemory(handle, design.data(), size, 0)),
                      "FPGA - InitB has not been toggled.", "fx3device", false);
    host->control("signal " + firstSerial + " initb normal");
    host->control("signal " + firstSerial + " done low");
    expectFailureText(errorText(OxProgramFpgaFromMemory(handle, design.data(), size, 0)),
                      "FPGA - Done pin has not been toggled, data corruption or invalid design.",
                      "fx3device", false);
    host->control("signal " + firstSerial + " done normal");
    EXPECT_EQ(errorText(OxProgramFpgaFromMemory(handle, design.data(), size, 0)), "");
    EXPECT_EQ(OxResetFpga(handle), 0);
}

// skip=2 lets two timeout settings through and fails the third. The failure is reported with its
// system part, yet the board was still taken out of configuration, so registers answer afterwards.
TEST_F(ApiTest, ConfigurationEndsAlsoWhenTheTimeoutCannotBeSetBack)
{
    const int32_t handle = openFirst();
    // Raising the timeout sets both pipes; setting it back then fails on the first.
    host->control("fault SetPipePolicy policy=3 skip=2 board=" + firstSerial);
    const auto design = boardOrder(designFile("EXDS"));
    expectFailureText(errorText(OxProgramFpgaFromMemory(handle, design.data(),
                                                        static_cast<int32_t>(design.size()), 0)),
                      "Can't set USB transfer timeout.", "winusb", true);
    // The configuration was ended all the same: the board took the design.
    EXPECT_EQ(OxWriteRegister(handle, 0x10, 0x12345678), 0);
    uint32_t value = 0;
    EXPECT_EQ(errorText(OxReadRegister(handle, 0x10, &value)), "");
    EXPECT_EQ(value, 0x12345678u);
}

// The bulk pipes of a board in the order it lists them, and the failure of a board that offers
// neither endpoint 2 OUT nor endpoint 6 IN (nullptr: the board works).
struct PipeOrderCase {
    // Name of the case, used as the test name.
    const char* name;
    // Bulk pipes as semicolon-separated address:type entries in listing order. Address bit 0x80
    // marks IN, so 86 is endpoint 6 IN and 02 is endpoint 2 OUT.
    const char* pipes;
    // Expected failure text when programming the board, or nullptr when the transfers must work.
    const char* failure;
};

class PipeOrderTest : public ApiTest, public ::testing::WithParamInterface<PipeOrderCase> {};

TEST_P(PipeOrderTest, TransfersTakeThePipeOfTheirNumberAndDirection)
{
    startHost({std::string("pipes=") + GetParam().pipes});
    const int32_t handle = openFirst();
    const auto design = boardOrder(designFile("EXDS"));
    const int32_t programmed =
        OxProgramFpgaFromMemory(handle, design.data(), static_cast<int32_t>(design.size()), 0);
    // For a board without the needed pipes, the failure already appears while the design is sent,
    // so nothing more is checked.
    if (GetParam().failure) {
        expectFailureText(errorText(programmed), GetParam().failure, "winusb", false);
        return;
    }
    ASSERT_EQ(errorText(programmed), "");
    // 20000 bytes is more than two 8192-byte steps, with a pattern that shows misplaced or missing
    // data.
    std::vector<uint8_t> out(20000);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<uint8_t>(i * 7);
    std::vector<uint8_t> in(out.size());
    EXPECT_EQ(errorText(OxWriteBlock(handle, 0x100, out.data(), 20000, 0)), "");
    EXPECT_EQ(errorText(OxReadBlock(handle, 0x100, in.data(), 20000, 0)), "");
    EXPECT_EQ(in, out);
}

// In each case a pipe with the right number and direction exists but is not first in its list.
// Only OnlyOtherDirections has no usable pipe at all.
INSTANTIATE_TEST_SUITE_P(
    Orders, PipeOrderTest,
    ::testing::Values(
        PipeOrderCase{"OutFirst", "02:bulk;86:bulk", nullptr},
        PipeOrderCase{"InFirst", "86:bulk;02:bulk", nullptr},
        // The same number in the other direction comes first: a check of the number alone picks
        // it. (The board streams through its first pipe of each direction.)
        PipeOrderCase{"InPipeTwoFirst", "86:bulk;82:bulk;02:bulk", nullptr},
        PipeOrderCase{"OutPipeSixFirst", "02:bulk;06:bulk;86:bulk", nullptr},
        PipeOrderCase{"OnlyOtherDirections", "82:bulk;06:bulk",
                      "This device does not offer communication with this endpoint."}),
    [](const auto& info) { return std::string(info.param.name); });

// Without a design the board never answers, so the read ends at the 50 ms timeout. The system part
// is reported, and the output value stays 7.
TEST_F(ApiTest, ReadOfAnUnconfiguredBoardEndsAtTheTimeoutSet)
{
    const int32_t handle = openFirst();
    EXPECT_EQ(OxSetTimeout(handle, 50), 0);
    uint32_t value = 7;
    expectFailureText(errorText(OxReadRegister(handle, 0, &value)),
                      "Failed to read data from device (using bulk transfer).", "winusb", true);
    EXPECT_EQ(value, 7u);
}

// A board with no bulk pipes still opens and accepts a timeout. Transfers fail with the endpoint
// message, which has no system part.
TEST_F(ApiTest, BoardWithoutBulkPipesOpensButCannotTransfer)
{
    startHost({"pipes="});
    const int32_t handle = openFirst();
    EXPECT_EQ(OxSetTimeout(handle, 100), 0);
    uint32_t value;
    expectFailureText(errorText(OxReadRegister(handle, 0, &value)),
                      "This device does not offer communication with this endpoint.", "winusb",
                      false);
    expectFailureText(errorText(OxWriteRegister(handle, 0, 1)),
                      "This device does not offer communication with this endpoint.", "winusb",
                      false);
}

// One platform call made to fail, the exported call that meets it, and the text it must give.
struct TransportFault {
    // Name of the case, used as the test name.
    const char* name;
    // Host command naming the platform call to fail and how. The test adds board=firstSerial.
    const char* fault;  // "fault" command without the board filter
    // Which exported call runs after the fault is set.
    enum Call { Open, SetTimeout, Serial, WriteRegister, ReadRegister, Program } call;
    // Expected message, checked against the winusb source file.
    const char* message;
    // Whether the text must carry the system-error part.
    bool systemError;
};

class TransportFaultTest : public ApiTest, public ::testing::WithParamInterface<TransportFault> {};

TEST_P(TransportFaultTest, FailureTextReachesTheCaller)
{
    const TransportFault& f = GetParam();
    EXPECT_EQ(enumerate(), 1);
    int32_t handle = 0;
    // In the Open case the board is left closed, so the fault meets OxOpen itself.
    if (f.call != TransportFault::Open)
        handle = open(0);
    // The fault is set after opening, so the open in the other cases is not affected by it.
    host->control(std::string("fault ") + f.fault + " board=" + firstSerial);

    const auto design = boardOrder(designFile("EXDS"));
    uint32_t value = 0;
    int32_t result = 0;
    switch (f.call) {
    case TransportFault::Open:
        result = OxOpen(0, &handle);
        break;
    case TransportFault::SetTimeout:
        result = OxSetTimeout(handle, 500);
        break;
    case TransportFault::Serial:
        result = OxGetSerialNumber(handle, std::vector<char>(OX_TEXT_BUFFER_SIZE).data());
        break;
    case TransportFault::WriteRegister:
        result = OxWriteRegister(handle, 0, 1);
        break;
    case TransportFault::ReadRegister:
        result = OxReadRegister(handle, 0, &value);
        break;
    case TransportFault::Program:
        result = OxProgramFpgaFromMemory(handle, design.data(),
                                         static_cast<int32_t>(design.size()), 0);
        break;
    }
    expectFailureText(errorText(result), f.message, "winusb", f.systemError);
}

// ControlShort reports no system part because no platform call failed; only the byte count was
// wrong. skip=1 in ResetDevice lets the first pipe reset pass, so the device reset is reached. In
// BoardPulledDuringDesign only the write's failure reaches the caller.
INSTANTIATE_TEST_SUITE_P(
    Faults, TransportFaultTest,
    ::testing::Values(
        TransportFault{"CreateFile", "OpenDevice error=5", TransportFault::Open,
                       "Failed to create handle for device file.", true},
        TransportFault{"Initialize", "WinUsbInitialize error=31", TransportFault::Open,
                       "Failed to create WinUSB handle.", true},
        TransportFault{"InterfaceSettings", "QueryInterface error=31", TransportFault::Open,
                       "Failed to query device interface settings.", true},
        TransportFault{"QueryPipe", "QueryPipe error=31", TransportFault::Open,
                       "Failed to query pipe info.", true},
        TransportFault{"AutoClearStall", "SetPipePolicy policy=2 error=31", TransportFault::Open,
                       "Can't set Auto Clear Stall.", true},
        TransportFault{"RawIo", "SetPipePolicy policy=7 error=31", TransportFault::Open,
                       "Can't set RAW IO.", true},
        TransportFault{"MaxTransferSize", "GetPipePolicy error=31", TransportFault::Open,
                       "Can't get max transfer size.", true},
        TransportFault{"TimeoutOnOpen", "SetPipePolicy policy=3 error=31", TransportFault::Open,
                       "Can't set USB transfer timeout.", true},
        TransportFault{"TimeoutSet", "SetPipePolicy policy=3 error=31",
                       TransportFault::SetTimeout, "Can't set USB transfer timeout.", true},
        TransportFault{"Control", "ControlTransfer error=31", TransportFault::Serial,
                       "Failure in control transfer.", true},
        TransportFault{"ControlShort", "ControlTransfer short=2", TransportFault::Serial,
                       "Invalid transfer counter in control transfer.", false},
        TransportFault{"Write", "WritePipe error=31", TransportFault::WriteRegister,
                       "Failed to write data to device (using bulk transfer).", true},
        // The recovery after the transfer meets the missing board too; its failures stay hidden.
        TransportFault{"BoardPulledDuringDesign", "WritePipe drop", TransportFault::Program,
                       "Failed to write data to device (using bulk transfer).", true},
        TransportFault{"Read", "ReadPipe error=31", TransportFault::ReadRegister,
                       "Failed to read data from device (using bulk transfer).", true},
        TransportFault{"ResetPipe", "ResetPipe error=31", TransportFault::Program,
                       "Can't reset pipe.", true},
        TransportFault{"ResetDevice", "ResetPipe skip=1 error=31", TransportFault::Program,
                       "Can't reset device.", true}),
    [](const auto& info) { return std::string(info.param.name); });

// An open that fails after the device file was created keeps that file, so a second open says
// "Already opened.". The next enumeration releases it, and the board then opens.
TEST_F(ApiTest, OpenThatFailedAfterTheDeviceFileIsHeldUntilTheNextEnumeration)
{
    EXPECT_EQ(enumerate(), 1);
    host->control("fault QueryPipe error=31 board=" + firstSerial);
    int32_t handle = 0;
    expectFailureText(errorText(OxOpen(0, &handle)), "Failed to query pipe info.", "winusb", true);
    expectFailureText(errorText(OxOpen(0, &handle)), "Already opened.", "winusb", false);
    EXPECT_EQ(enumerate(), 1);
    EXPECT_EQ(textOf(OxGetSerialNumber, open(0)), firstSerial);
}

// An enumeration-time platform failure, as a host fault command with no board filter, and the
// message that must result.
struct EnumerationFault {
    const char* name;
    const char* fault;
    const char* message;
};

class EnumerationFaultTest : public ApiTest,
                             public ::testing::WithParamInterface<EnumerationFault> {};

// Any of these failures ends the enumeration without writing count, and nothing is held
// afterwards, so the next enumeration lists the board.
TEST_P(EnumerationFaultTest, EndsTheWholeEnumeration)
{
    host->control(std::string("fault ") + GetParam().fault);
    int32_t count = 99;
    expectFailureText(errorText(OxEnumerate(boardVid, boardPid, &count)), GetParam().message,
                      "winusb", true);
    EXPECT_EQ(count, 99);
    // Nothing of the failed enumeration stays behind: the next one finds the board free.
    EXPECT_EQ(enumerate(), 1);
}

// The size query of each two-call SetupAPI function is let through; the fetch fails.
INSTANTIATE_TEST_SUITE_P(
    Faults, EnumerationFaultTest,
    ::testing::Values(
        EnumerationFault{"ClassDevs", "ClassDevs error=31",
                         "Failure in enumeration (SetupDiGetClassDevsA() failed)."},
        EnumerationFault{"InterfaceDetail", "InterfaceDetail skip=1 error=31",
                         "Failure in enumeration (SetupDiGetInterfaceDetailA() failed)."},
        EnumerationFault{"HardwareId", "RegistryProperty property=1 skip=1 error=31",
                         "Failure in enumeration (SetupDiGetDeviceRegistryPropertyA(1) failed)."},
        EnumerationFault{"EnumDeviceInfo", "EnumDeviceInfo error=31",
                         "Failure in enumeration (SetupDiEnumDeviceInfo() failed)."},
        EnumerationFault{"InstanceId", "InstanceId skip=1 error=31",
                         "Failure in enumeration (SetupDiGetDeviceInstanceIdA() failed)."}),
    [](const auto& info) { return std::string(info.param.name); });

// Empty name, description, location and driver properties do not keep the board out of the list.
TEST_F(ApiTest, BoardWithoutOptionalPropertiesIsListed)
{
    startHost({"name=,description=,location=,driver="});
    EXPECT_EQ(enumerate(), 1);
}

// A log level and which line kinds must appear at it.
struct LogLevelCase {
    int32_t level;
    bool err;
    bool wrn;
    bool dbg;
};

// gtest prints a parameter with this; -1 comes out as "level minus 1".
std::ostream& operator<<(std::ostream& out, const LogLevelCase& c)
{
    return out << "level " << (c.level < 0 ? "minus " : "") << std::abs(c.level);
}

class LogLevelTest : public ApiTest, public ::testing::WithParamInterface<LogLevelCase> {};

TEST_P(LogLevelTest, LinesOfEachKindAppearAboveTheirThreshold)
{
    // Held board A makes enumeration print an ERR and a WRN line. The fault on B's control
    // transfer makes the serial-number read print DBG and then fail.
    startHost({"serial=A", "serial=B"});
    host->control("hold A on");
    EXPECT_EQ(enumerate(), 1);
    const int32_t handle = open(0);
    host->control("fault ControlTransfer error=31 board=B");

    // The level is set after setup and before capture starts, so only the two calls below are
    // judged.
    OxSetLogLevel(GetParam().level);
    ::testing::internal::CaptureStdout();
    int32_t count;
    OxEnumerate(boardVid, boardPid, &count);  // ERR and WRN for the held board
    const std::string failure =
        errorText(OxGetSerialNumber(handle, std::vector<char>(OX_TEXT_BUFFER_SIZE).data()));
    const std::string out = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(out.find("ERR: ") != std::string::npos, GetParam().err) << out;
    EXPECT_EQ(out.find("WRN: ") != std::string::npos, GetParam().wrn) << out;
    EXPECT_EQ(out.find("DBG:   Read serial number.\n") != std::string::npos, GetParam().dbg) << out;
    // The failure text carries the system part whether or not it was logged.
    expectFailureText(failure, "Failure in control transfer.", "winusb", true);
}

// Levels -1 and 0 print nothing. 1 prints ERR, 2 adds WRN, and 3 adds DBG. 100 behaves like 3.
INSTANTIATE_TEST_SUITE_P(Levels, LogLevelTest,
                         ::testing::Values(LogLevelCase{-1, false, false, false},
                                           LogLevelCase{0, false, false, false},
                                           LogLevelCase{1, true, false, false},
                                           LogLevelCase{2, true, true, false},
                                           LogLevelCase{3, true, true, true},
                                           LogLevelCase{100, true, true, true}),
                         testsupport::CaseName());

// Each call's captured output must equal its expected lines exactly. Addresses and flags are
// printed as 8 lowercase hex digits, so flags -1 shows as 0xffffffff, and a register read prints
// its value on a second line.
TEST_F(ConfiguredBoardTest, DebugLinesNameEachOperationAndItsArguments)
{
    OxSetLogLevel(3);
    const auto design = boardOrder(designFile("EXDS"));
    std::vector<uint8_t> block(16);
    std::vector<char> text(OX_TEXT_BUFFER_SIZE);
    uint32_t value;
    int32_t a, b, c;
    const uint8_t damaged[8] = {1, 0, 0, 0, 0, 0, 0, 0};
    // Formats a pointer the way the expected line does: 0x followed by at least 8 lowercase hex
    // digits.
    const auto pointerText = [](const void* p) {
        char text[32];
        std::snprintf(text, sizeof text, "0x%08jx",
                      static_cast<uintmax_t>(reinterpret_cast<uintptr_t>(p)));
        return std::string(text);
    };

    // The failing calls also fetch their error text, which removes it (see
    // FailureTextCarriesTheSourcePathAndIsFetchedOnce). The 8-byte damaged input gets as far as
    // the decompression line before it fails.
    const std::vector<std::pair<std::function<void()>, std::string>> cases{
        {[&] { OxReadBlock(handle, 0x10, block.data(), 16, 1); },
         "DBG:   Read 16 bytes from addr 0x00000010, flags = 0x00000001\n"},
        {[&] { OxWriteBlock(handle, 0xA0000000, block.data(), 16, -1); },
         "DBG:   Write 16 bytes to addr 0xa0000000, flags = 0xffffffff\n"},
        {[&] { OxWriteRegister(handle, 0x20, 0xDEADBEEF); },
         "DBG:   Write register 0x00000020 = 0xdeadbeef\n"},
        {[&] { OxReadRegister(handle, 0x20, &value); },
         "DBG:   Read register 0x00000020\nDBG:     = 0xdeadbeef\n"},
        {[&] { OxSetTimeout(handle, 1500); }, "DBG:   Set timeout to 1500 ms.\n"},
        {[&] { OxResetFpga(handle); }, "DBG:   Reset FPGA.\n"},
        {[&] { OxSetUserId(handle, "x"); }, "DBG:   Set user id.\n"},
        {[&] { OxGetUserId(handle, text.data()); }, "DBG:   Read user id.\n"},
        {[&] { OxGetSerialNumber(handle, text.data()); }, "DBG:   Read serial number.\n"},
        {[&] { OxGetDerivateInfo(handle, text.data()); }, "DBG:   Read derivate info.\n"},
        {[&] { OxGetDerivateId(handle, &a); }, "DBG:   Read derivate id.\n"},
        {[&] { OxGetFirmwareVersion(handle, &a, &b, &c); }, "DBG:   Read firmware version.\n"},
        {[&] {
             OxProgramFpgaFromMemory(handle, design.data(), static_cast<int32_t>(design.size()), 0);
         },
         "DBG:   Program FPGA from memory ptr " + pointerText(design.data()) + " with size 4096\n"},
        {[&] { OxGetLastErrorText(OxProgramFpgaFromBin(handle, "/no/such.bin"), text.data()); },
         "DBG:   Program FPGA from file: /no/such.bin\nDBG: Read FPGA design from: /no/such.bin\n"},
        {[&] { OxGetLastErrorText(OxProgramFpgaFromMemory(handle, damaged, 8, 1), text.data()); },
         "DBG:   Program FPGA from memory ptr " + pointerText(damaged) +
             " with size 8\nDBG: Decompress FPGA design.\n"},
    };
    // Capture is restarted for each call, so lines from one call cannot satisfy another call's
    // expectation.
    for (const auto& [call, expected] : cases) {
        ::testing::internal::CaptureStdout();
        call();
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), expected);
    }
}

// What a program printed on standard output and how it ended.
std::string runProgram(const std::string& program)
{
    // When the build gives a runner, the program is started through it. Each part is placed in
    // single quotes for the shell.
    const std::string runner = ORVEX_PROGRAM_RUNNER;
    const std::string command = (runner.empty() ? "" : "'" + runner + "' ") + "'" + program + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return "cannot start " + command;
    std::string output;
    char chunk[256];
    // Reads the output until end of file, in chunks of up to 255 characters.
    while (std::fgets(chunk, sizeof chunk, pipe))
        output += chunk;
    // pclose gives the program's wait status, so "exit status 0" means the program returned 0
    // normally.
    return output + "exit status " + std::to_string(::pclose(pipe)) + "\n";
}

// The program exits with a board still open. The expected lines show the WinUSB handle freed and
// the device handle closed while the library unloads, and the program still exits with 0.
TEST_F(ApiTest, BoardLeftOpenAtExitIsReleasedWhenTheLibraryUnloads)
{
    EXPECT_EQ(runProgram(ORVEX_EXIT_RELEASE_PROGRAM),
              "WinUsb_Free at exit: ok\nCloseHandle at exit: ok\nexit status 0\n");
}

}  // namespace
}  // namespace orvex::apitest

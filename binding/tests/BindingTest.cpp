// The binding against the core library and an in-process simulated host.
#include "Binding.h"
#include "TextBuffer.h"

#include <SimHost.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace orvex {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// The ids a simulated board gets unless its line names others, as "0001:abcd,serial=C" does.
constexpr uint16_t boardVid = 0x2a9d;
constexpr uint16_t boardPid = 0x7e41;

// The library's own text: the message, then "[<source path>:<line>]".
::testing::Matcher<std::string> libraryText(const std::string& message, const std::string& file)
{
    // Each of ".()[]" gets a backslash so the message matches literally. The test against '\0' is
    // needed because strchr also finds the string's terminating zero.
    std::string escaped;
    for (char c : message)
        escaped += std::string(std::strchr(".()[]", c) != nullptr && c != '\0' ? "\\" : "") + c;
    // Example: "Invalid handle." with file "orvex" becomes "Invalid handle\.
    // \[baseapi/src/orvex\.cpp:[0-9]+\]".
    return MatchesRegex(escaped + " \\[baseapi/src/" + file + "\\.cpp:[0-9]+\\]");
}

// Gives the what() text of a runtime_error thrown by the call. Other exception types pass through
// and fail the test.
template <typename Call>
std::string thrownText(Call&& call)
{
    try {
        call();
    } catch (const std::runtime_error& failure) {
        return failure.what();
    }
    // A call that throws nothing yields this text, which fails any comparison with a readable
    // value.
    return "(nothing thrown)";
}

// A design as the FPGA tools write it: padding, the sync word at 48, the word that names it.
std::vector<uint8_t> designFile(const char (&name)[5])
{
    // 4096 bytes of 0xFF, then sync at bytes 48 to 51 and the name at 52 to 55. Only the four
    // letters are copied, not the literal's terminating zero.
    std::vector<uint8_t> design(4096, 0xFF);
    const uint8_t sync[] = {0xAA, 0x99, 0x55, 0x66};
    std::copy(sync, sync + 4, design.begin() + 48);
    std::copy(name, name + 4, design.begin() + 52);
    return design;
}

// The same bytes as the board takes them from memory: each byte turned end for end.
std::vector<uint8_t> boardOrder(std::vector<uint8_t> bytes)
{
    // Reverses the bit order inside each byte, so 0x01 becomes 0x80 and 0x0F becomes 0xF0.
    for (auto& b : bytes) {
        uint8_t r = 0;
        for (int k = 0; k < 8; ++k)
            r = static_cast<uint8_t>(r | (((b >> k) & 1) << (7 - k)));
        b = r;
    }
    return bytes;
}

// Every test starts with a host holding one board, serial A, from the member's initializer.
class BindingTest : public ::testing::Test {
public:
    void TearDown() override
    {
        // Undoes a raised level such as the 3 that GettersNeverThrow sets, so it does not carry
        // into later tests.
        setLogLevel(2);
        // Forget every handle, then let an empty enumeration close the devices behind them.
        cleanup();
        // This also advances the enumeration round, so no entry from the finished test opens in
        // the next.
        enumerate(0, 0);
    }

    void startHost(std::vector<std::string> boards)
    {
        // The current host ends before the new one is built, so two simulated hosts never run at
        // once.
        host.reset();
        host.emplace(std::move(boards));
    }

    // The simulated host's line for the board: serial, ids, path, use, FPGA state, bitstream size,
    // firmware version.
    std::string lineOf(const std::string& serial)
    {
        std::istringstream lines(host->control("list"));
        for (std::string line; std::getline(lines, line);)
            if (line.rfind(serial + " ", 0) == 0)
                return line;
        // Makes a search for an absent board fail comparisons readably.
        return "missing";
    }

    // "free", "in use" or "held".
    std::string useOf(const std::string& serial)
    {
        const std::string line = lineOf(serial);
        // A line with neither word counts as free, so a missing board also reads as "free".
        return line.find(" in use ") != std::string::npos ? "in use"
               : line.find(" held ") != std::string::npos ? "held"
                                                          : "free";
    }

    // FPGA state and the size of the last configuration, which ends with 16 bytes of padding.
    std::string fpgaOf(const std::string& serial)
    {
        const std::string line = lineOf(serial);
        // Example: "... generic bitstream=4112 fw=1.4.0" loses " fw=1.4.0", and the last two
        // words, "generic bitstream=4112", remain.
        const std::string state = line.substr(0, line.rfind(" fw="));  // the firmware version ends the line
        return state.substr(state.rfind(' ', state.rfind(' ') - 1) + 1);
    }

    std::shared_ptr<Device> openOnly()
    {
        const auto entries = enumerate(boardVid, boardPid);
        EXPECT_EQ(entries.size(), 1u);
        // at throws if no board was found, rather than reading past the end of the list.
        return entries.at(0).openShared(true);
    }

    // Held in an optional so startHost can replace the host in place.
    std::optional<simhost::testing::SimHost> host{std::in_place, std::vector<std::string>{"serial=A"}};
};

TEST(VersionTest, NumbersInDecimalJoinedByDots)
{
    const std::vector<std::pair<Version, std::string>> cases{
        {{1, 0, 0}, "1.0.0"}, {{-1, 2, 0}, "-1.2.0"}, {{0, 0, 0}, "0.0.0"}, {{12, 345, 6789}, "12.345.6789"}};
    for (const auto& [version, text] : cases)
        EXPECT_EQ(version.toString(), text);
    EXPECT_EQ(getVersion().toString(), "1.0.0");
}

TEST(TextBufferTest, HoldsAtMostOneByteLessThanItsSizeAndEndsWithZero)
{
    // The lengths straddle the 16,384-byte buffer: 16383 fits whole, 16384 and 20000 lose their
    // tails.
    for (const std::size_t length : {0u, 7u, 16383u, 16384u, 20000u}) {
        std::string text(length, 'x');
        // Cycling letters make a cut at the wrong place show as different text, not only a
        // different length.
        for (std::size_t i = 0; i < length; ++i)
            text[i] = static_cast<char>('a' + i % 26);
        const std::vector<char> buffer = detail::textBuffer(text);
        ASSERT_EQ(buffer.size(), 16384u);
        EXPECT_EQ(buffer.back(), '\0');
        EXPECT_EQ(detail::textOf(buffer), text.substr(0, 16383)) << length;
    }
}

TEST_F(BindingTest, FailureCarriesTheLibraryTextUnchanged)
{
    EXPECT_NO_THROW(checkResult(0));
    // Gives the library a list of one board, so index 5 is out of range.
    enumerate(boardVid, boardPid);
    int32_t handle = 0;
    EXPECT_THAT(thrownText([&] { checkResult(OxOpen(5, &handle)); }),
                libraryText("Enum id out of range.", "orvex"));
}

TEST_F(BindingTest, EnumerationListsEveryBoardOfTheIds)
{
    // The third board has other ids, so only the first two are listed.
    startHost({"serial=A", "serial=B", "0001:abcd,serial=C"});
    const auto entries = enumerate(boardVid, boardPid);
    ASSERT_EQ(entries.size(), 2u);
    for (int32_t i = 0; i < 2; ++i) {
        EXPECT_EQ(entries[i].index, i);
        EXPECT_EQ(entries[i].round, entries[0].round);
        EXPECT_EQ(entries[i].info.handle, -1);
        EXPECT_EQ(entries[i].info.vid, boardVid);
        EXPECT_EQ(entries[i].info.pid, boardPid);
    }
    // Index 1 reaches "B", the second board. The temporary shared_ptr closes it again at the end
    // of the statement.
    EXPECT_EQ(entries[1].openShared(true)->info().getSerialNumber(), "B");

    const auto other = enumerate(0x0001, 0xabcd);
    ASSERT_EQ(other.size(), 1u);
    EXPECT_GT(other[0].round, entries[0].round);
    // The temporary Device closes the board again when the statement ends.
    EXPECT_EQ(other[0].open(true).info().getSerialNumber(), "C");
}

// Every later enumerate outdates the entries before it: the same list again, an empty one, a
// failed one.
struct LaterEnumeration {
    const char* name;
    std::function<void(BindingTest&)> run;
};

class OutdatedEntryTest : public BindingTest,
                          public ::testing::WithParamInterface<LaterEnumeration> {};

TEST_P(OutdatedEntryTest, IsRefusedWithoutAskingTheLibrary)
{
    const auto entries = enumerate(boardVid, boardPid);
    ASSERT_EQ(entries.size(), 1u);
    GetParam().run(*this);
    // Clears any fault the later enumeration set, so that fault cannot explain the refusal.
    host->control("clear-faults");
    EXPECT_EQ(thrownText([&] { entries[0].openShared(true); }), "Invalid enumeration round.");
    EXPECT_EQ(thrownText([&] { entries[0].open(true); }), "Invalid enumeration round.");
    // The board was never opened by the stale entry.
    EXPECT_EQ(useOf("A"), "free");
    // The same board at the same index opens from a fresh entry.
    EXPECT_EQ(enumerate(boardVid, boardPid).at(0).openShared(true)->info().getSerialNumber(), "A");
}

INSTANTIATE_TEST_SUITE_P(
    LaterEnumerations, OutdatedEntryTest,
    ::testing::Values(
        LaterEnumeration{"SameListAgain",
                         [](BindingTest&) { EXPECT_EQ(enumerate(boardVid, boardPid).size(), 1u); }},
        LaterEnumeration{"EmptyList",
                         [](BindingTest&) { EXPECT_TRUE(enumerate(0x1234, 0x5678).empty()); }},
        LaterEnumeration{"FailedEnumeration",
                         [](BindingTest& test) {
                             // The enumeration fails, yet the round has already advanced, so the
                             // old entry is still outdated.
                             test.host->control("fault ClassDevs error=8");
                             EXPECT_THAT(thrownText([] { enumerate(boardVid, boardPid); }),
                                         HasSubstr("System error"));
                         }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BindingTest, OpenedDeviceCarriesTheNewHandleAndOwnsIt)
{
    const auto entries = enumerate(boardVid, boardPid);
    Device device = entries[0].open(true);
    // The new handle is stored twice, in handle() and in info().handle.
    EXPECT_NE(device.handle(), -1);
    EXPECT_EQ(device.info().handle, device.handle());
    EXPECT_EQ(device.info().vid, boardVid);
    EXPECT_EQ(device.info().pid, boardPid);
    EXPECT_FALSE(device.closed());
    EXPECT_EQ(useOf("A"), "in use");
    // A second opening asks the library again, which refuses an open board.
    EXPECT_THAT(thrownText([&] { entries[0].openShared(true); }), libraryText("Already opened.", "winusb"));

    {
        // The source is left with handle -1 and counts as closed, so only moved closes the board
        // when its block ends.
        Device moved(std::move(device));
        EXPECT_TRUE(device.closed());
        EXPECT_EQ(useOf("A"), "in use");
    }
    EXPECT_EQ(useOf("A"), "free");
}

TEST_F(BindingTest, CloseTwiceClosesOnce)
{
    auto device = openOnly();
    const int32_t handle = device->handle();
    device->close();
    EXPECT_EQ(device->handle(), -1);
    EXPECT_TRUE(device->closed());
    // After close, info still carries the handle the device was opened with.
    EXPECT_EQ(device->info().handle, handle);
    EXPECT_EQ(useOf("A"), "free");
    EXPECT_NO_THROW(device->close());
    // Opened again by someone else: a late close or destruction must not touch it.
    auto again = openOnly();
    // The closed device's destructor calls nothing, so the board opened again stays in use, even
    // if the library gives it the same handle.
    device.reset();
    EXPECT_EQ(useOf("A"), "in use");
    EXPECT_EQ(again->info().getSerialNumber(), "A");
}

TEST_F(BindingTest, FailingCloseCountsAsClosed)
{
    auto device = openOnly();
    // The device then fails its close with the library's text.
    cleanup();  // the library forgets the handle
    EXPECT_THAT(thrownText([&] { device->close(); }), libraryText("Invalid handle.", "orvex"));
    // Handle and state are already reset when the failure is thrown, so the second close and the
    // destructor do nothing.
    EXPECT_EQ(device->handle(), -1);
    EXPECT_TRUE(device->closed());
    EXPECT_NO_THROW(device->close());
    device.reset();
}

TEST_F(BindingTest, NonOwningDeviceNeverClosesItsHandle)
{
    const auto entries = enumerate(boardVid, boardPid);
    DeviceInfo info;
    {
        Device device = entries[0].open(false);
        // A non-owning device starts as closed, so neither close nor its destructor release the
        // handle, and the handle stays set.
        EXPECT_TRUE(device.closed());
        info = device.info();
        EXPECT_NO_THROW(device.close());
        EXPECT_EQ(device.handle(), info.handle);
    }
    EXPECT_EQ(useOf("A"), "in use");
    EXPECT_EQ(info.getSerialNumber(), "A");
    // Closing the raw handle is left to the caller; this releases the board.
    checkResult(OxClose(info.handle));
    EXPECT_EQ(useOf("A"), "free");
}

TEST_F(BindingTest, GettersNeverThrow)
{
    // At level 3 the library prints a DBG line for each read, which shows whether it was called.
    setLogLevel(3);
    const DeviceInfo notOpen;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(notOpen.getSerialNumber(), "");
    EXPECT_EQ(notOpen.getUserId(), "");
    EXPECT_EQ(notOpen.getDerivateInfo(), "");
    EXPECT_EQ(notOpen.getFirmwareVersion().toString(), "0.0.0");
    EXPECT_EQ(thrownText([&] { notOpen.setUserId("x"); }), "Device not opened.");
    // No output means each getter returned on handle -1 without calling the library.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << "handle -1 reached the library";

    auto device = openOnly();
    const DeviceInfo info = device->info();
    device->close();
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(info.getSerialNumber(), "");
    EXPECT_EQ(info.getUserId(), "");
    EXPECT_EQ(info.getDerivateInfo(), "");
    EXPECT_EQ(info.getFirmwareVersion().toString(), "0.0.0");
    // The library was asked, and refused.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "DBG:   Read serial number.\nDBG:   Read user id.\nDBG:   Read derivate info.\n"
              "DBG:   Read firmware version.\n");
    EXPECT_THAT(thrownText([&] { info.setUserId("x"); }), libraryText("Invalid handle.", "orvex"));

    // A handle that was never opened gives the same empty values as a closed one.
    const DeviceInfo invalid{0x1234, boardVid, boardPid};
    EXPECT_EQ(invalid.getSerialNumber(), "");
    EXPECT_EQ(invalid.getFirmwareVersion().toString(), "0.0.0");
}

TEST_F(BindingTest, GettersOfAFailingBoardGiveEmptyValues)
{
    auto device = openOnly();
    // Under the host's ControlTransfer fault every getter still returns its empty value instead of
    // throwing.
    host->control("fault ControlTransfer error=31 count=0");
    EXPECT_EQ(device->info().getSerialNumber(), "");
    EXPECT_EQ(device->info().getUserId(), "");
    EXPECT_EQ(device->info().getDerivateInfo(), "");
    EXPECT_EQ(device->info().getFirmwareVersion().toString(), "0.0.0");
}

TEST_F(BindingTest, IdentityAndUserId)
{
    auto device = openOnly();
    const DeviceInfo info = device->info();
    EXPECT_EQ(info.getSerialNumber(), "A");
    EXPECT_EQ(info.getDerivateInfo(), "VKA12-S");
    // The identity the simulated host gives board A.
    EXPECT_EQ(info.getFirmwareVersion().toString(), "1.4.0");
    EXPECT_EQ(info.getUserId(), "");

    // The bytes pass through unchanged, whatever their encoding.
    info.setUserId("bench 7 \xc3\xa4");
    EXPECT_EQ(info.getUserId(), "bench 7 \xc3\xa4");
    // Cut to 16,383 bytes on the way; the library then refuses anything over 63.
    EXPECT_THAT(thrownText([&] { info.setUserId(std::string(20000, 'u')); }),
                libraryText("User id is limited to 63 bytes.", "fx3device"));
    // A refused set leaves the previous user id in place.
    EXPECT_EQ(info.getUserId(), "bench 7 \xc3\xa4");
    // An empty text clears the id.
    info.setUserId("");
    EXPECT_EQ(info.getUserId(), "");
}

TEST_F(BindingTest, BoardOperationsReachTheBoard)
{
    auto device = openOnly();
    // The memory form takes the bytes in board order. 4112 is the 4096 design bytes plus 16 of
    // padding.
    device->programFpgaFromMemory(boardOrder(designFile("GNRC")).data(), 4096, false);
    EXPECT_EQ(fpgaOf("A"), "generic bitstream=4112");

    const std::vector<uint8_t> written{1, 2, 3, 4, 5, 6, 7, 8};
    device->writeBlock(0x100, written, 0);
    std::vector<uint8_t> read(8);
    device->readBlock(0x100, read, 0);
    EXPECT_EQ(read, written);
    const uint8_t more[4] = {9, 9, 9, 9};
    // Four bytes at 0x104 overwrite the second half of the eight written at 0x100.
    device->writeBlock(0x104, more, 4, 0);
    uint8_t back[8] = {};
    device->readBlock(0x100, back, 8, 0);
    EXPECT_EQ(std::vector<uint8_t>(back, back + 8), (std::vector<uint8_t>{1, 2, 3, 4, 9, 9, 9, 9}));
    device->writeRegister(0x20, 0xDEADBEEF);
    EXPECT_EQ(device->readRegister(0x20), 0xDEADBEEFu);
    device->setTimeout(1500);
    device->resetFpga();

    char path[] = "/tmp/binding-design-XXXXXX";
    // mkstemp creates a unique file. The descriptor is closed so the ofstream can write the design
    // itself.
    const int fd = mkstemp(path);
    ASSERT_NE(fd, -1);
    close(fd);
    const auto design = designFile("EXDS");
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(design.data()), 4096);
    // The file form takes the design in file order, without reversing.
    device->programFpgaFromBin(path);
    std::remove(path);
    EXPECT_EQ(fpgaOf("A"), "example bitstream=4112");
    // With the file removed, programming fails, and the error names the path.
    EXPECT_THAT(thrownText([&] { device->programFpgaFromBin(path); }), HasSubstr(path));
}

}  // namespace
}  // namespace orvex

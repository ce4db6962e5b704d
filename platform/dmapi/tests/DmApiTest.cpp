// The eight functions of the older device API against an in-process simulated host: listing,
// exclusive open, firmware download with re-enumeration, and every failure with its text.
#include "FirmwareImage.h"
#include "SimHost.h"

#include <dmapi.h>
#include <orvex.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string resultText(int32_t result)
{
    // Filled with 'x' rather than zeros, so an empty result can only come from a terminator the
    // call wrote. The call's return value is not checked here.
    std::vector<char> buffer(DM_TEXT_BUFFER_SIZE, 'x');
    DmGetLastErrorText(result, buffer.data());
    return buffer.data();
}

// result must be expected, and its text must contain every piece.
::testing::AssertionResult fails(int32_t result, int32_t expected, std::vector<std::string> pieces)
{
    const std::string text = resultText(result);
    if (result != expected)
        return ::testing::AssertionFailure() << "result " << result << " (" << text << "), expected " << expected;
    for (const std::string& piece : pieces)
        if (text.find(piece) == std::string::npos)
            return ::testing::AssertionFailure() << "text '" << text << "' lacks '" << piece << "'";
    return ::testing::AssertionSuccess();
}

struct Info {
    std::string name;
    // -9 marks an output the call left unwritten.
    int32_t state = -9, extra = -9, vid = -9, pid = -9;
};

Info info(int32_t index)
{
    Info i;
    std::vector<char> name(DM_TEXT_BUFFER_SIZE, 'x');
    EXPECT_EQ(DmEnumerateInfo(index, name.data(), &i.state, &i.extra, &i.vid, &i.pid), DM_OK);
    i.name = name.data();
    return i;
}

int32_t enumerate()
{
    // Stays -1 if DmEnumerate fails without writing it.
    int32_t count = -1;
    EXPECT_EQ(DmEnumerate(DM_FILTER_ALL, &count), DM_OK);
    return count;
}

// A sound image with a 16 * 1024 = 16384-byte payload, the size the cut-file case below expects in
// its header. Version 2.6 is what the core library later reads back from B.
std::string image(uint32_t deviceType, int8_t major = 2, int8_t minor = 6)
{
    simhost::FirmwareImage fw;
    fw.deviceType = deviceType;
    fw.fwMajor = major;
    fw.fwMinor = minor;
    fw.payload = simhost::makeFirmwarePayload(16 * 1024, 3);
    return simhost::makeFirmwareImage(fw);
}

// A host slow to let a board go: a close that returns before the release would leave the board
// held for the open that follows it.
const char slowRelease[] = "set release-ms=500";

// Board A runs its firmware; board B (index 1) waits for firmware of device type 1.
class DmApi : public ::testing::Test {
protected:
    // Board A starts configured; B needs firmware and is listed second, at index 1.
    DmApi() : host({"serial=A", "serial=B,needs-fw=yes,hid=yes"})
    {
        std::filesystem::create_directories(folder);
        good = file("good.img", image(1));
    }
    ~DmApi() override
    {
        // Its result is ignored, so tests that already deinitialised, or never initialised, end
        // quietly.
        DmDeInit();
        std::filesystem::remove_all(folder);
    }

    std::string file(const std::string& name, const std::string& bytes)
    {
        const std::string path = folder + "/" + name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    // Init, enumerate and open board B.
    int32_t openB()
    {
        // Any non-null folder is accepted, backslash and all.
        EXPECT_EQ(DmInitEx("/opt/service\\"), DM_OK);
        EXPECT_EQ(enumerate(), 2);
        int32_t handle = -1;
        EXPECT_EQ(DmOpen(1, &handle), DM_OK);
        return handle;
    }

    simhost::testing::SimHost host;
    // Named by process id so that parallel test processes get separate folders.
    std::string folder = (std::filesystem::temp_directory_path() / ("dmapi-" + std::to_string(::getpid()))).string();
    std::string good;
};

}  // namespace

TEST_F(DmApi, ListsEveryBoardWithItsStateTypeAndIds)
{
    // Attached before init; C needs firmware of type 9 and is listed under the given boot ids.
    host.control("attach serial=C,needs-fw=yes,type=9,boot-id=1234:5678");
    ASSERT_EQ(DmInitEx(folder.c_str()), DM_OK);
    ASSERT_EQ(enumerate(), 3);
    Info a = info(0), b = info(1), c = info(2);
    EXPECT_EQ(a.name, "Orvex FPGA Board (A)");
    EXPECT_EQ(a.state, DM_STATE_CONFIGURED);
    EXPECT_EQ(a.extra, 1);
    EXPECT_EQ(a.vid, 0x2A9D);
    EXPECT_EQ(a.pid, 0x7E41);
    EXPECT_EQ(b.name, "Orvex USB Boot Device (B)");
    EXPECT_EQ(b.state, DM_STATE_NEEDS_FIRMWARE);
    EXPECT_EQ(b.extra, 1);
    EXPECT_EQ(b.vid, 0x2A9D);
    EXPECT_EQ(b.pid, 0x7E40);
    EXPECT_EQ(c.state, DM_STATE_NEEDS_FIRMWARE);
    EXPECT_EQ(c.extra, 9);
    EXPECT_EQ(c.vid, 0x1234);
    EXPECT_EQ(c.pid, 0x5678);

    // Seven must survive the failed call: a refused filter leaves the output alone.
    int32_t count = 7;
    EXPECT_TRUE(fails(DmEnumerate(0, &count), DM_ERROR_INVALID_ARGUMENT, {"DmEnumerate: filter 0 is not supported"}));
    EXPECT_EQ(count, 7);
    EXPECT_TRUE(fails(DmEnumerate(DM_FILTER_ALL, nullptr), DM_ERROR_INVALID_ARGUMENT, {"count is a null pointer"}));
    char name[DM_TEXT_BUFFER_SIZE];
    int32_t v[4];
    // Three boards are listed, so index 3 is one past the end.
    EXPECT_TRUE(fails(DmEnumerateInfo(3, name, &v[0], &v[1], &v[2], &v[3]), DM_ERROR_INVALID_INDEX,
                      {"DmEnumerateInfo: index 3 is not in the latest enumeration (3 boards)"}));
    EXPECT_TRUE(fails(DmEnumerateInfo(0, name, &v[0], nullptr, &v[2], &v[3]), DM_ERROR_INVALID_ARGUMENT,
                      {"extra is a null pointer"}));
}

TEST_F(DmApi, FirmwareMakesTheBoardComeBackConfiguredForTheCoreLibrary)
{
    int32_t count = -1;
    // Before firmware, only A carries the configured ids.
    ASSERT_EQ(OxEnumerate(0x2A9D, 0x7E41, &count), 0);
    ASSERT_EQ(count, 1);  // only A

    const int32_t handle = openB();
    ASSERT_NE(handle, -1);
    std::string windowsStyle = good;
    // Turns the last separator into a backslash, exercising the conversion in readFirmwareFile; on
    // failure the refusal text is printed.
    windowsStyle.replace(windowsStyle.rfind('/'), 1, "\\");
    ASSERT_EQ(DmInt0(handle, 1, windowsStyle.c_str()), DM_OK) << resultText(DM_ERROR_FIRMWARE_REFUSED);
    // The handle is departed now, so the host answers not-connected and the text names handle and
    // board.
    EXPECT_TRUE(fails(DmInt0(handle, 1, good.c_str()), DM_ERROR_DEVICE_GONE, {"(B) of handle", "has left the machine"}));
    EXPECT_EQ(DmClose(handle), DM_OK);

    // B comes back configured at index 1 under the configured ids.
    ASSERT_EQ(enumerate(), 2);
    Info b = info(1);
    EXPECT_EQ(b.name, "Orvex FPGA Board (B)");
    EXPECT_EQ(b.state, DM_STATE_CONFIGURED);
    EXPECT_EQ(b.vid, 0x2A9D);
    EXPECT_EQ(b.pid, 0x7E41);

    ASSERT_EQ(OxEnumerate(0x2A9D, 0x7E41, &count), 0);
    ASSERT_EQ(count, 2);
    int32_t ox = 0;
    ASSERT_EQ(OxOpen(1, &ox), 0);
    char serial[OX_TEXT_BUFFER_SIZE];
    ASSERT_EQ(OxGetSerialNumber(ox, serial), 0);
    EXPECT_STREQ(serial, "B");
    int32_t major = 0, minor = 0, build = -1;
    ASSERT_EQ(OxGetFirmwareVersion(ox, &major, &minor, &build), 0);
    EXPECT_EQ(major, 2);
    EXPECT_EQ(minor, 6);
    EXPECT_EQ(OxClose(ox), 0);
}

TEST_F(DmApi, UnsoundImagesAreRefusedByNameAndTheBoardStaysAsItWas)
{
    const int32_t handle = openB();
    std::string crc = image(1);
    // Flips one bit in the middle of the image so that only its CRC check fails.
    crc[crc.size() / 2] ^= 0x10;
    struct Case {
        int32_t type;
        std::string path;
        std::string reason;
    };
    const Case cases[] = {
        {1, file("other.img", image(2)), "wrong device type: the image is for type 2, the board is type 1"},
        {2, good, "wrong device type: firmware for type 2 was asked for, the board is type 1"},
        {1, file("magic.img", "PK" + image(1).substr(2)), "bad magic"},
        {1, file("short.img", image(1).substr(0, 8)), "short file: 8 bytes"},
        {1, file("cut.img", image(1).substr(0, 1000)), "short file: the header announces 16384 payload bytes"},
        {1, file("crc.img", crc), "CRC-32 mismatch: the header says 0x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        // The expected text carries the path exactly as passed in.
        EXPECT_TRUE(fails(DmInt0(handle, c.type, c.path.c_str()), DM_ERROR_FIRMWARE_REFUSED,
                          {"DmInt0: board Orvex USB Boot Device (B) refused firmware file '" + c.path + "': " + c.reason}));
    }
    EXPECT_TRUE(fails(DmInt0(handle, 1, (folder + "/missing.img").c_str()), DM_ERROR_FILE,
                      {"cannot read firmware file '" + folder + "/missing.img': No such file or directory"}));
    // A directory opens but is not a regular file.
    EXPECT_TRUE(fails(DmInt0(handle, 1, folder.c_str()), DM_ERROR_FILE, {folder + "': not a regular file"}));
    // A pipe without a writer must not stall the caller.
    const std::string pipe = folder + "/pipe.img";
    // A FIFO with no writer: the read-only non-blocking open returns at once and fstat refuses it.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    EXPECT_TRUE(fails(DmInt0(handle, 1, pipe.c_str()), DM_ERROR_FILE, {pipe + "': not a regular file"}));
    EXPECT_TRUE(fails(DmInt0(handle, 1, nullptr), DM_ERROR_INVALID_ARGUMENT, {"the firmware path is a null pointer"}));

    // Still waiting, still held by this handle, and a sound image still goes in.
    EXPECT_EQ(info(1).state, DM_STATE_NEEDS_FIRMWARE);
    // The host's own listing shows B still under its boot ids and held.
    EXPECT_NE(host.control("list").find("B 2a9d:7e40"), std::string::npos);
    EXPECT_NE(host.control("list").find(" in use needs-firmware"), std::string::npos);
    EXPECT_EQ(DmInt0(handle, 1, good.c_str()), DM_OK);
}

TEST_F(DmApi, DeviceTypesBelowZeroAreRefusedBeforeTheBoardIsAsked)
{
    const int32_t handle = openB();
    struct Case {
        const char* name;
        int32_t type;
        int32_t result;
        std::string text;
    };
    // Both negative values are refused by the library; zero passes the check and is refused by the
    // board as a type mismatch.
    const Case cases[] = {
        {"minus one", -1, DM_ERROR_INVALID_ARGUMENT, "DmInt0: device type -1 is negative"},
        {"lowest", std::numeric_limits<int32_t>::min(), DM_ERROR_INVALID_ARGUMENT,
         "DmInt0: device type " + std::to_string(std::numeric_limits<int32_t>::min()) + " is negative"},
        {"zero goes to the board", 0, DM_ERROR_FIRMWARE_REFUSED, "firmware for type 0 was asked for, the board is type 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(fails(DmInt0(handle, c.type, good.c_str()), c.result, {c.text}));
    }
    EXPECT_EQ(DmInt0(handle, 1, good.c_str()), DM_OK);
}

TEST_F(DmApi, HandlesThatAreNotOpenFailWithTheirOwnText)
{
    const int32_t handle = openB();
    ASSERT_EQ(DmClose(handle), DM_OK);
    // -1 and handle + 100 were never issued, and handle has just been closed; all three get the
    // same kind of text.
    for (int32_t bad : {-1, handle, handle + 100}) {
        SCOPED_TRACE(bad);
        const std::string text = "handle " + std::to_string(bad) + " is not open";
        EXPECT_TRUE(fails(DmInt0(bad, 1, good.c_str()), DM_ERROR_INVALID_HANDLE, {"DmInt0: " + text}));
        EXPECT_TRUE(fails(DmClose(bad), DM_ERROR_INVALID_HANDLE, {"DmClose: " + text}));
    }
    // DmDeInit releases every handle: one kept from before is stale in the next session.
    int32_t kept = -1;
    ASSERT_EQ(DmOpen(1, &kept), DM_OK);
    ASSERT_NE(kept, handle);
    // With a slow release, DmDeInit must wait out its close, or the DmOpen below would find B
    // still held.
    host.control(slowRelease);
    ASSERT_EQ(DmDeInit(), DM_OK);
    ASSERT_EQ(DmInitEx(folder.c_str()), DM_OK);
    // DmDeInit cleared the handle table, so the handle kept from the earlier session is rejected.
    EXPECT_TRUE(fails(DmClose(kept), DM_ERROR_INVALID_HANDLE, {"released by DmDeInit"}));
    ASSERT_EQ(enumerate(), 2);
    int32_t again = -1;
    EXPECT_EQ(DmOpen(1, &again), DM_OK);  // the board was released
}

TEST_F(DmApi, OpenIsExclusiveAcrossHandlesProgramsAndTheCoreLibrary)
{
    const int32_t handle = openB();
    int32_t second = -1;
    // Refused by this library's own handle table; second must stay -1.
    EXPECT_TRUE(fails(DmOpen(1, &second), DM_ERROR_IN_USE,
                      {"DmOpen: board Orvex USB Boot Device (B) is open already under handle " + std::to_string(handle)}));
    EXPECT_EQ(second, -1);

    // The host answers access-denied while A is held, which is reported as open in another
    // program.
    host.control("hold A on");
    EXPECT_TRUE(fails(DmOpen(0, &second), DM_ERROR_IN_USE, {"board Orvex FPGA Board (A) is open in another program"}));
    host.control("hold A off");

    int32_t count = 0, ox = 0;
    ASSERT_EQ(OxEnumerate(0x2A9D, 0x7E41, &count), 0);
    // A held by the core library looks the same to the host as a hold by another program.
    ASSERT_EQ(OxOpen(0, &ox), 0);
    EXPECT_TRUE(fails(DmOpen(0, &second), DM_ERROR_IN_USE, {"is open in another program"}));
    ASSERT_EQ(OxClose(ox), 0);
    ASSERT_EQ(DmOpen(0, &second), DM_OK);
    // Exclusivity works the other way as well: the core library cannot open a board this library
    // holds.
    EXPECT_NE(OxOpen(0, &ox), 0);
    // DmClose must wait for the slow release, so the core library's open right after it succeeds.
    host.control(slowRelease);
    ASSERT_EQ(DmClose(second), DM_OK);
    ASSERT_EQ(OxEnumerate(0x2A9D, 0x7E41, &count), 0);
    EXPECT_EQ(OxOpen(0, &ox), 0);  // free the moment DmClose returned
}

TEST_F(DmApi, IndicesOfAnOlderListFail)
{
    ASSERT_EQ(DmInitEx(folder.c_str()), DM_OK);
    int32_t handle = -1;
    // Initialised but not enumerated: indices have nothing to refer to yet.
    EXPECT_TRUE(fails(DmOpen(0, &handle), DM_ERROR_INVALID_INDEX, {"DmOpen: index 0: no enumeration yet"}));
    ASSERT_EQ(enumerate(), 2);
    // The list still has A, but its path is gone, so the host answers file-not-found.
    host.control("detach A");
    EXPECT_TRUE(fails(DmOpen(0, &handle), DM_ERROR_DEVICE_GONE,
                      {"board Orvex FPGA Board (A) (index 0) has left the machine since it was listed"}));
    // B re-enumerates under a new path: its entry of the old list names a device that is gone.
    ASSERT_EQ(DmOpen(1, &handle), DM_OK);
    ASSERT_EQ(DmInt0(handle, 1, good.c_str()), DM_OK);
    int32_t other = -1;
    EXPECT_TRUE(fails(DmOpen(1, &other), DM_ERROR_DEVICE_GONE, {"(B) (index 1) has left the machine"}));
    // A is detached and B is back, so the fresh list holds only B, now at index 0.
    ASSERT_EQ(enumerate(), 1);
    EXPECT_TRUE(fails(DmOpen(1, &other), DM_ERROR_INVALID_INDEX, {"index 1 is not in the latest enumeration (1 boards)"}));
    EXPECT_EQ(DmOpen(0, &other), DM_OK);
}

TEST_F(DmApi, CallsBeforeInitAndAfterDeInitFailClearly)
{
    char name[DM_TEXT_BUFFER_SIZE];
    int32_t v[4];
    const std::vector<std::pair<const char*, std::function<int32_t()>>> calls = {
        {"DmEnumerate", [&] { return DmEnumerate(DM_FILTER_ALL, &v[0]); }},
        {"DmEnumerateInfo", [&] { return DmEnumerateInfo(0, name, &v[0], &v[1], &v[2], &v[3]); }},
        {"DmOpen", [&] { return DmOpen(0, &v[0]); }},
        {"DmInt0", [&] { return DmInt0(1, 1, good.c_str()); }},
        {"DmClose", [&] { return DmClose(1); }},
        {"DmDeInit", [] { return DmDeInit(); }},
    };
    // Round 0 runs before any init and round 1 after a DmDeInit, and both must give the same
    // not-initialised texts.
    for (int round = 0; round < 2; ++round) {
        for (const auto& [function, call] : calls) {
            SCOPED_TRACE(function);
            EXPECT_TRUE(fails(call(), DM_ERROR_NOT_INITIALISED,
                              {std::string(function) + ": the device library is not initialised; call DmInitEx first"}));
        }
        ASSERT_EQ(DmInitEx(folder.c_str()), DM_OK);
        EXPECT_TRUE(fails(DmInitEx(folder.c_str()), DM_ERROR_ALREADY_INITIALISED, {"call DmDeInit first"}));
        ASSERT_EQ(DmDeInit(), DM_OK);
    }
    // Checked after the last DmDeInit, so the already-initialised check cannot mask the null test.
    EXPECT_TRUE(fails(DmInitEx(nullptr), DM_ERROR_INVALID_ARGUMENT, {"DmInitEx: the folder is a null pointer"}));
}

TEST(DmApiWithoutHost, InitFailsAndTheNextCallsSayWhy)
{
    // Saves the variable, then points it at a path where no host listens, so the listing
    // connection fails.
    const char* previous = std::getenv("ORVEX_SIMHOST");
    const std::string saved = previous ? previous : "";
    const std::string socket = "/nonexistent-orvex/host.sock";
    ::setenv("ORVEX_SIMHOST", socket.c_str(), 1);
    EXPECT_TRUE(fails(DmInitEx("/opt/"), DM_ERROR_NO_HOST, {"DmInitEx: no simulated host is running at " + socket}));
    // The service releases the library on every way out: its log then still names the cause.
    EXPECT_TRUE(fails(DmDeInit(), DM_ERROR_NOT_INITIALISED,
                      {"DmDeInit: the device library is not initialised", "the last DmInitEx failed: no simulated host"}));
    // Restores the variable, or removes it when it was unset before.
    if (previous)
        ::setenv("ORVEX_SIMHOST", saved.c_str(), 1);
    else
        ::unsetenv("ORVEX_SIMHOST");
}

TEST(DmApiTexts, EveryCodeHasATextAndUnknownCodesSaySo)
{
    // Walks the codes from DM_ERROR_NOT_INITIALISED to DM_ERROR_DEVICE as one contiguous range;
    // each must have a text longer than ten characters.
    for (int32_t code = DM_ERROR_NOT_INITIALISED; code <= DM_ERROR_DEVICE; ++code) {
        std::vector<char> buffer(DM_TEXT_BUFFER_SIZE, 'x');
        EXPECT_EQ(DmGetLastErrorText(code, buffer.data()), DM_OK);
        EXPECT_GT(std::string(buffer.data()).size(), 10u) << code;
    }
    std::vector<char> buffer(DM_TEXT_BUFFER_SIZE, 'x');
    EXPECT_EQ(DmGetLastErrorText(0, buffer.data()), DM_ERROR_INVALID_ARGUMENT);
    EXPECT_STREQ(buffer.data(), "0 is the result of success, not of a failure.");
    EXPECT_EQ(DmGetLastErrorText(99, buffer.data()), DM_ERROR_INVALID_ARGUMENT);
    EXPECT_STREQ(buffer.data(), "Unknown result code 99.");
    // A null buffer is refused before anything else.
    EXPECT_EQ(DmGetLastErrorText(1, nullptr), DM_ERROR_INVALID_ARGUMENT);
}

TEST_F(DmApi, LongTextsAreCutToTheBufferAndNothingIsWrittenBehindIt)
{
    const int32_t handle = openB();
    // A missing firmware file's text carries its path; any path this long fails alike, so only
    // the path's length changes the text's length.
    const std::string probe(8000, 'p');
    ASSERT_EQ(DmInt0(handle, 1, probe.c_str()), DM_ERROR_FILE);
    const std::string probeText = resultText(DM_ERROR_FILE);
    const std::size_t at = probeText.find(probe);
    ASSERT_NE(at, std::string::npos) << probeText;
    // around is the length of the text with the path taken out; the cases below rebuild the text
    // with paths of chosen length.
    const std::size_t around = probeText.size() - probe.size();

    constexpr std::size_t longest = DM_TEXT_BUFFER_SIZE - 1;
    struct Case {
        const char* name;
        std::size_t length;
    };
    // Lengths right around the buffer size, where an off-by-one would cut one byte too many or
    // write one too far.
    const Case cases[] = {
        {"one shorter than the longest that fits", longest - 1},
        {"the longest that fits", longest},
        {"as long as the buffer", DM_TEXT_BUFFER_SIZE},
        {"one longer than the buffer", DM_TEXT_BUFFER_SIZE + 1},
        {"four times the buffer", 4 * DM_TEXT_BUFFER_SIZE},
    };
    constexpr std::size_t guardSize = 64;
    constexpr char guardByte = 'G';
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // full is at + path + (probeText.size() - at - probe.size()) bytes, that is path + around,
        // which is c.length.
        const std::string path(c.length - around, 'p');
        const std::string full = probeText.substr(0, at) + path + probeText.substr(at + probe.size());
        ASSERT_EQ(DmInt0(handle, 1, path.c_str()), DM_ERROR_FILE);
        // Guard bytes beyond the nominal buffer reveal any write past DM_TEXT_BUFFER_SIZE.
        std::vector<char> buffer(DM_TEXT_BUFFER_SIZE + guardSize, guardByte);
        EXPECT_EQ(DmGetLastErrorText(DM_ERROR_FILE, buffer.data()), DM_OK);
        // strnlen is bounded by the whole vector, so a missing terminator cannot read past it.
        const std::string text(buffer.data(), ::strnlen(buffer.data(), buffer.size()));
        // Texts that fit come back whole; longer ones stop at DM_TEXT_BUFFER_SIZE - 1 bytes.
        EXPECT_EQ(text.size(), std::min(c.length, longest));
        EXPECT_TRUE(full.compare(0, text.size(), text) == 0) << "the text is not the start of the failure's text";
        EXPECT_EQ(std::string(buffer.end() - guardSize, buffer.end()), std::string(guardSize, guardByte))
            << "written past the caller's buffer";
    }
}

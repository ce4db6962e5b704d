// The state folder: what boards keep over a restart of the host, private to its owner, one set of
// files per serial, and never a reason for the host to stall or a client's call to be lost.
#include "SimHost.h"
#include "TestClient.h"
#include "Win32Codes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

using namespace simhost;
using namespace simhost::testing;
namespace fs = std::filesystem;

namespace {

constexpr uint32_t flashLoader = 0x464C5348;

unsigned modeOf(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 0777 : 0;
}

class KeptState : public ::testing::Test {
protected:
    ~KeptState() override { fs::remove_all(folder); }
    HostOptions options()
    {
        HostOptions o;
        o.stateDir = folder;
        o.eraseMs = 0;
        o.log = [this](const std::string& line) {
            std::lock_guard lock(logMutex);
            logged += line + "\n";
        };
        return o;
    }
    // What the host has logged so far, from any of its threads.
    std::string loggedSoFar()
    {
        std::lock_guard lock(logMutex);
        return logged;
    }
    // Both leave the board free for the next open, as a program's CloseHandle does.
    std::string userId(SimHost& host, const std::string& serial)
    {
        TestClient device(host.socketPath());
        EXPECT_EQ(device.openAndInitialize(serial), 0u);
        std::string id = device.control(0xC0, 8, 0x40, 4).data;
        letGo(device);
        return id;
    }
    uint32_t setUserId(SimHost& host, const std::string& serial, const std::string& id)
    {
        TestClient device(host.socketPath());
        EXPECT_EQ(device.openAndInitialize(serial), 0u);
        const uint32_t code = device.control(0x40, 7, 0x40, static_cast<uint16_t>(id.size()), id).code;
        letGo(device);
        return code;
    }
    // Returns once the host has released what the client held; the bound only guards against a hang.
    static void letGo(TestClient& device) { device.client.closeAndWait(std::chrono::seconds(30)); }

    std::string folder = (fs::temp_directory_path() / ("simhost-kept-" + std::to_string(::getpid()))).string();
    std::mutex logMutex;  // guards logged
    std::string logged;
};

}  // namespace

TEST_F(KeptState, FolderAndFilesArePrivateToTheOwner)
{
    SimHost host({"serial=P1"}, options());
    ASSERT_EQ(setUserId(host, "P1", "mine"), 0u);
    TestClient device(host.socketPath());
    ASSERT_EQ(device.openAndInitialize("P1"), 0u);
    ASSERT_EQ(device.configure(flashLoader), 1);
    ASSERT_EQ(device.writeBlock(0x84000000, "flash").code, 0u);
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(folder + "/P1.info"), 0600u);
    EXPECT_EQ(modeOf(folder + "/P1.flash"), 0600u);
}

TEST_F(KeptState, SerialsThatDifferOnlyInPunctuationKeepTheirOwnState)
{
    const std::vector<std::string> serials = {"X.1", "X_1", "X/1", "X-1"};
    {
        SimHost host({"serial=X.1", "serial=X_1", "serial=X/1", "serial=X-1"}, options());
        for (std::size_t i = 0; i < serials.size(); ++i)
            ASSERT_EQ(setUserId(host, serials[i], "id" + std::to_string(i)), 0u);
    }
    SimHost host({"serial=X.1", "serial=X_1", "serial=X/1", "serial=X-1"}, options());
    for (std::size_t i = 0; i < serials.size(); ++i)
        EXPECT_EQ(userId(host, serials[i]), "id" + std::to_string(i) + "\xFF") << serials[i];
}

TEST_F(KeptState, ASerialThatDiffersOnlyInCaseIsRefused)
{
    // Device paths ignore case, so the second board could never be opened.
    SimHost host({"serial=ab"}, options());
    EXPECT_THROW(host.control("attach serial=AB"), std::invalid_argument);
    TestClient device(host.socketPath());
    EXPECT_EQ(device.open(boardPath("AB")), 0u);
}

struct SaveFailure {
    const char* name;
    const char* folderInTheWay;
};

class FailingSaves : public KeptState, public ::testing::WithParamInterface<SaveFailure> {};

TEST_P(FailingSaves, EndOnlyTheCallThatAskedAndChangeNothing)
{
    SimHost host({"serial=S1"}, options());
    fs::create_directories(folder + "/" + GetParam().folderInTheWay);
    TestClient device(host.socketPath());
    ASSERT_EQ(device.openAndInitialize("S1"), 0u);
    EXPECT_EQ(device.control(0x40, 7, 0x40, 4, "lost").code, win32::errorGenFailure);
    EXPECT_EQ(device.control(0xC0, 8, 0x40, 4).data, "\xFF\xFF\xFF\xFF");  // the same connection goes on
    EXPECT_NE(host.control("list").find("S1 "), std::string::npos);
    EXPECT_FALSE(fs::is_regular_file(folder + "/S1.info.tmp"));
    EXPECT_EQ(loggedSoFar().rfind("board S1: cannot ", 0), 0u) << loggedSoFar();
    fs::remove_all(folder + "/" + GetParam().folderInTheWay);
    EXPECT_EQ(device.control(0x40, 7, 0x40, 4, "kept").code, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, FailingSaves,
                         ::testing::Values(SaveFailure{"temporaryFile", "S1.info.tmp"},
                                           SaveFailure{"stateFile", "S1.info"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct RefusedFlashChange {
    const char* name;
    bool kept;            // an earlier run left the flash file, with 12 34 at 0x10
    const char* blocked;  // the file whose place a folder takes, so that the change cannot be kept
    const char* reason;
    uint32_t address;     // of the refused block write: an erase register or the flash
    std::string data;
    std::string shown;    // the two bytes at 0x10 before the refused change, and so after it
};

void PrintTo(const RefusedFlashChange& change, std::ostream* out)
{
    *out << change.name;
}

class RefusedFlashChanges : public KeptState, public ::testing::WithParamInterface<RefusedFlashChange> {};

// A flash change that cannot be kept (a full state folder, say) fails the write that carried it;
// the board drops only that block, answers the commands behind it and the next calls on the handle,
// and the host's log names the file and the reason.
TEST_P(RefusedFlashChanges, DropOnlyTheirBlockAndAreLogged)
{
    const RefusedFlashChange& change = GetParam();
    if (change.kept) {
        SimHost earlier({"serial=R1"}, options());
        TestClient device(earlier.socketPath());
        ASSERT_EQ(device.openAndInitialize("R1"), 0u);
        ASSERT_EQ(device.configure(flashLoader), 1);
        ASSERT_EQ(device.writeBlock(0x84000010, "\x12\x34").code, 0u);
        letGo(device);
    }
    SimHost host({"serial=R1"}, options());
    const std::string blocked = folder + "/" + change.blocked;
    const std::string aside = blocked + ".aside";
    if (fs::exists(blocked))
        fs::rename(blocked, aside);
    fs::create_directories(blocked);
    TestClient device(host.socketPath());
    ASSERT_EQ(device.openAndInitialize("R1"), 0u);
    ASSERT_EQ(device.configure(flashLoader), 1);
    ASSERT_EQ(device.setTimeout(0x86, 10000), 0u);  // so that a read the board never answers fails

    const std::string readBehind = TestClient::commandUnit(false, 2, 0x84000010);
    EXPECT_EQ(device.write(0x02, TestClient::blockWrite(change.address, change.data) + readBehind).code,
              win32::errorGenFailure);
    const Transfer behind = device.read(0x86, 8192);
    EXPECT_EQ(behind.code, 0u) << "the read behind the refused block was dropped too";
    EXPECT_EQ(behind.data.substr(0, 2), change.shown) << "the refused change was made";
    const Transfer next = device.readBlock(0x84000010, 2);
    EXPECT_EQ(next.code, 0u) << "the handle no longer answers";
    EXPECT_EQ(next.data.substr(0, 2), change.shown);
    EXPECT_NE(loggedSoFar().find("board R1: cannot open " + blocked + ": " + change.reason + "\n"),
              std::string::npos)
        << loggedSoFar();

    fs::remove(blocked);
    if (fs::exists(aside))
        fs::rename(aside, blocked);
    EXPECT_EQ(device.writeBlock(change.address, change.data).code, 0u) << "kept once the folder takes it";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedFlashChanges,
    ::testing::Values(
        RefusedFlashChange{"eraseIntoANewFile", false, "R1.flash.tmp", "File exists", 0x86000000,
                           std::string(4, '\0'), "\xFF\xFF"},
        RefusedFlashChange{"programIntoANewFile", false, "R1.flash.tmp", "File exists", 0x84000010,
                           std::string(2, '\0'), "\xFF\xFF"},
        RefusedFlashChange{"eraseOfAKeptFile", true, "R1.flash", "Is a directory", 0x86000000,
                           std::string(4, '\0'), "\x12\x34"},
        RefusedFlashChange{"programOfAKeptFile", true, "R1.flash", "Is a directory", 0x84000010,
                           std::string(2, '\0'), "\x12\x34"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(KeptState, UnusableKeptFilesAreNamedInTheLogAndTheBoardStartsFresh)
{
    fs::create_directories(folder);
    std::ofstream(folder + "/F1.info") << "short";
    ASSERT_EQ(::mkfifo((folder + "/F1.flash").c_str(), 0600), 0);  // would block a plain open
    SimHost host({"serial=F1"}, options());
    EXPECT_NE(logged.find(folder + "/F1.info: not a regular file of 128 bytes"), std::string::npos) << logged;
    EXPECT_NE(logged.find(folder + "/F1.flash: not a regular file of 16777216 bytes"), std::string::npos) << logged;
    EXPECT_EQ(userId(host, "F1"), "\xFF\xFF\xFF\xFF");
}

struct RefusedFlash {
    const char* name;
    std::function<void(const std::string& file)> plant;
};

class RefusedFlashFiles : public KeptState, public ::testing::WithParamInterface<RefusedFlash> {};

// The board starts erased without the refused file; its first change must not land in that file
// (bytes of the refused file would come back, or the change be lost, at the next start).
TEST_P(RefusedFlashFiles, AreReplacedWholeAtTheFirstChange)
{
    fs::create_directories(folder);
    const std::string file = folder + "/W1.flash";
    GetParam().plant(file);
    {
        SimHost host({"serial=W1"}, options());
        EXPECT_NE(logged.find(file + ": not a regular file of 16777216 bytes"), std::string::npos) << logged;
        TestClient device(host.socketPath());
        ASSERT_EQ(device.openAndInitialize("W1"), 0u);
        ASSERT_EQ(device.configure(flashLoader), 1);
        ASSERT_EQ(device.writeBlock(0x84000010, "\x12\x34").code, 0u);
        letGo(device);
    }
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
    logged.clear();
    SimHost host({"serial=W1"}, options());
    EXPECT_EQ(logged, "");
    TestClient device(host.socketPath());
    ASSERT_EQ(device.openAndInitialize("W1"), 0u);
    ASSERT_EQ(device.configure(flashLoader), 1);
    EXPECT_EQ(device.readBlock(0x84000000, 20).data.substr(0, 20), std::string(16, '\xFF') + "\x12\x34\xFF\xFF");
    EXPECT_EQ(device.readBlock(0x84FFFFF0, 16).data.substr(0, 16), std::string(16, '\xFF'));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedFlashFiles,
    ::testing::Values(
        RefusedFlash{"shortFile", [](const std::string& file) { std::ofstream(file) << std::string(1 << 20, '\0'); }},
        RefusedFlash{"longFile",
                     [](const std::string& file) { std::ofstream(file) << std::string((16 << 20) + 1, '\0'); }},
        RefusedFlash{"fifo", [](const std::string& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
        RefusedFlash{"linkElsewhere",
                     [](const std::string& file) {
                         std::ofstream(file + ".elsewhere") << std::string(16 << 20, '\0');
                         fs::create_symlink(file + ".elsewhere", file);
                     }}),
    [](const auto& info) { return std::string(info.param.name); });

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
        o.log = [this](const std::string& line) { logged += line + "\n"; };
        return o;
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
    fs::remove_all(folder + "/" + GetParam().folderInTheWay);
    EXPECT_EQ(device.control(0x40, 7, 0x40, 4, "kept").code, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, FailingSaves,
                         ::testing::Values(SaveFailure{"temporaryFile", "S1.info.tmp"},
                                           SaveFailure{"stateFile", "S1.info"}),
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

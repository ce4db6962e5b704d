// One firmware scan in this process against the simulated host: which boards get which firmware,
// what the log says, and how a failure ends the pass.
#include "CloseFault.h"
#include "DmWrapper.h"
#include "FirmwareScan.h"
#include "LibraryTestSupport.h"
#include "ServiceConfig.h"
#include "TempFolder.h"

#include <FirmwareImage.h>
#include <SimHost.h>
#include <dmapi.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

namespace fwloadsvc {
namespace {

// Boards that wait for firmware of type 1 (ids 2a9d:7e40) and type 2 (ids 2a9d:7e42).
const std::string typeOneBoard = "needs-fw=yes,type=1,serial=";
// Boards of type two name their boot ids; the entries below give ids in decimal, where 10909 is
// 0x2A9D, 32320 is 0x7E40, 32321 is 0x7E41 and 32322 is 0x7E42.
const std::string typeTwoBoard = "needs-fw=yes,type=2,boot-id=2a9d:7e42,serial=";

std::string image(uint32_t type, int8_t minor = 1)
{
    // A valid image for `type`, version 3.`minor`, with a 4096-byte payload; cutting its bytes
    // short makes the board refuse it.
    simhost::FirmwareImage image;
    image.deviceType = type;
    image.fwMajor = 3;
    image.fwMinor = minor;
    image.payload = simhost::makeFirmwarePayload(4096, type);
    return simhost::makeFirmwareImage(image);
}

class ScanTest : public ::testing::Test {
protected:
    explicit ScanTest(std::vector<std::string> boards) : host(std::move(boards))
    {
        // loggingEnabled outlives a test, so each test starts with it off until its configuration
        // is loaded.
        loggingEnabled = false;
        folder.write("data/type1.img", image(1));
        folder.write("data/type2.img", image(2));
    }

    std::string root() const { return folder.path() + "/"; }

    // Loads service.xml (appending to the log) and scans; "" or the failure's text.
    std::string scan(const std::string& types)
    {
        // Each call writes service.xml anew, so a second scan in a test uses only its own entries,
        // while its log lines add to the same service.log.
        folder.write("data/service.xml", "<service append=\"true\">" + types + "</service>");
        try {
            // Loading comes first because the scan works from the loaded configuration; a failure
            // of either comes back as its text, so both library failures and configuration errors
            // can be checked.
            LoadServiceConfig(root());
            ScanAndDownload();
            return "";
        } catch (const std::exception& e) {
            return e.what();
        }
    }

    // The older device API's state of every board, by the name it lists.
    std::map<std::string, int32_t> states()
    {
        // The library is initialised and released around the listing, so this can run between
        // scans without leaving it open.
        InitLibrary(root());
        std::map<std::string, int32_t> byName;
        for (const auto& entry : EnumerateDevices(-1))
            byName[entry.name.substr(entry.name.find('(') + 1, entry.name.find(')') - entry.name.find('(') - 1)] =
                entry.state;
        DeInitLibrary();
        return byName;
    }

    simhost::testing::SimHost host;
    test::TempFolder folder;
};

class OneBoardOfEachKind : public ScanTest {
protected:
    // CONF runs its firmware already, and NOTYPE waits with boot ids 2a9d:7e4f, which no entry
    // names.
    OneBoardOfEachKind()
        : ScanTest({"serial=CONF", typeOneBoard + "T1", typeTwoBoard + "T2", "needs-fw=yes,boot-id=2a9d:7e4f,serial=NOTYPE"})
    {
    }
};

TEST_F(OneBoardOfEachKind, OnlyWaitingBoardsOfAConfiguredTypeAreServed)
{
    // The "Running" entry has the ids of a running board, which is not waiting, so only the two
    // waiting boards of configured types are logged and served.
    EXPECT_EQ(scan(R"(<type name="Type one" fw="type1.img" type="1" vid="10909" pid="32320"/>
                      <type name="Running" fw="type1.img" type="1" vid="10909" pid="32321"/>
                      <type name="Type two" fw="type2.img" type="2" vid="10909" pid="32322"/>)"),
              "");
    EXPECT_EQ(folder.read("service.log"), "Unconfigured device found: Type one\nUnconfigured device found: Type two\n");
    const auto after = states();
    EXPECT_EQ(after.at("T1"), DM_STATE_CONFIGURED);
    EXPECT_EQ(after.at("T2"), DM_STATE_CONFIGURED);
    EXPECT_EQ(after.at("NOTYPE"), DM_STATE_NEEDS_FIRMWARE);
    EXPECT_EQ(after.at("CONF"), DM_STATE_CONFIGURED);

    // Nothing is left to serve: the next pass writes nothing.
    EXPECT_EQ(scan(R"(<type name="Type one" fw="type1.img" type="1" vid="10909" pid="32320"/>)"), "");
    EXPECT_EQ(folder.read("service.log"), "Unconfigured device found: Type one\nUnconfigured device found: Type two\n");
}

TEST_F(OneBoardOfEachKind, FirstOfTwoTypesWithTheSameIdsIsUsed)
{
    folder.write("data/sub/dir/type1.img", image(1));
    // Both entries match T1's ids: the first wins, its firmware path may lie in subfolders of
    // data, and its missing name is logged as "Unknown"; the second entry's missing file is never
    // read.
    EXPECT_EQ(scan(R"(<type fw="sub/dir/type1.img" type="1" vid="10909" pid="32320"/>
                      <type name="Second" fw="missing.img" type="1" vid="10909" pid="32320"/>)"),
              "");
    EXPECT_EQ(folder.read("service.log"), "Unconfigured device found: Unknown\n");
    EXPECT_EQ(states().at("T1"), DM_STATE_CONFIGURED);
}

class TwoWaitingBoards : public ScanTest {
protected:
    TwoWaitingBoards() : ScanTest({typeOneBoard + "A1", typeTwoBoard + "B2"}) {}

    const std::string types = R"(<type name="A" fw="type1.img" type="1" vid="10909" pid="32320"/>
                                 <type name="B" fw="type2.img" type="2" vid="10909" pid="32322"/>)";
};

TEST_F(TwoWaitingBoards, FailedDownloadEndsThePassAndTheNextPassServesBoth)
{
    folder.write("data/type1.img", image(1).substr(0, 100));  // cut short
    // The pass ends at A's refused image, so B is neither logged nor served, although its own
    // image is whole.
    EXPECT_TRUE(test::IsLibraryFailure(scan(types), "DmInt0", DM_ERROR_FIRMWARE_REFUSED));
    EXPECT_EQ(folder.read("service.log"), "Unconfigured device found: A\n");
    EXPECT_EQ(states(), (std::map<std::string, int32_t>{{"A1", DM_STATE_NEEDS_FIRMWARE}, {"B2", DM_STATE_NEEDS_FIRMWARE}}));

    folder.write("data/type1.img", image(1));
    EXPECT_EQ(scan(types), "");  // the library was released after the failure
    EXPECT_EQ(states(), (std::map<std::string, int32_t>{{"A1", DM_STATE_CONFIGURED}, {"B2", DM_STATE_CONFIGURED}}));
}

TEST_F(TwoWaitingBoards, MissingFileIsTheLibrarysFailureNamingThePath)
{
    const std::string failure = scan(R"(<type name="A" fw="nothere.img" type="1" vid="10909" pid="32320"/>)");
    EXPECT_TRUE(test::IsLibraryFailure(failure, "DmInt0", DM_ERROR_FILE));
    // root() ends in a slash and the path adds "/data/", so the failure names the doubled slash,
    // as in "/tmp/x//data/nothere.img".
    EXPECT_NE(failure.find(root() + "/data/nothere.img"), std::string::npos) << failure;
}

TEST_F(TwoWaitingBoards, BoardThatCannotBeOpenedEndsThePassWithTheOpenFailure)
{
    host.control("hold A1 on");
    const std::string failure = scan(types);
    // Opening the held board fails, and the library's text names the board by its serial in
    // parentheses.
    EXPECT_TRUE(test::IsLibraryFailure(failure, "DmOpen", DM_ERROR_IN_USE));
    EXPECT_NE(failure.find("(A1)"), std::string::npos) << failure;
    EXPECT_EQ(folder.read("service.log"), "Unconfigured device found: A\n");
    EXPECT_EQ(states(), (std::map<std::string, int32_t>{{"A1", DM_STATE_NEEDS_FIRMWARE}, {"B2", DM_STATE_NEEDS_FIRMWARE}}));
}

TEST_F(TwoWaitingBoards, ConfiguredTypeCodeIsAskedForNotTheBoardsOwn)
{
    // The board is of type 1; the entry asks for type 2, which the board refuses.
    const std::string failure = scan(R"(<type name="A" fw="type1.img" type="2" vid="10909" pid="32320"/>)");
    EXPECT_TRUE(test::IsLibraryFailure(failure, "DmInt0", DM_ERROR_FIRMWARE_REFUSED));
    EXPECT_NE(failure.find("firmware for type 2 was asked for"), std::string::npos) << failure;
    EXPECT_EQ(states().at("A1"), DM_STATE_NEEDS_FIRMWARE);
}

TEST_F(TwoWaitingBoards, FailedDownloadStillClosesTheBoard)
{
    // An empty configuration is loaded so the wrapper calls below can be used straight, without a
    // scan.
    folder.write("data/service.xml", "<service append=\"true\"/>");
    LoadServiceConfig(root());
    InitLibrary(root());
    const auto entries = EnumerateDevices(DM_FILTER_ALL);
    EXPECT_TRUE(test::FailsWithLibraryText([&] { DownloadFirmware(entries[0], 1, "missing.img"); }, "DmInt0",
                                           DM_ERROR_FILE));
    // A board left open would refuse another open until the library is released.
    EXPECT_EQ(test::failureOf([] {
                  // Board 0 opens again in the same library session, which it would refuse had the
                  // failed download left it open.
                  DmDevice again = EnumerateDevices(DM_FILTER_ALL)[0].Open();
                  again.Close();
              }),
              "");
    EXPECT_EQ(test::failureOf(DeInitLibrary), "");
}

TEST_F(TwoWaitingBoards, FailingCloseReplacesNoFailureOfTheDownload)
{
    // While the fault lives, every close closes the board and then reports DM_ERROR_DEVICE, in
    // both scans below.
    test::CloseFault fault;
    const std::string missing = R"(<type name="A" fw="nothere.img" type="1" vid="10909" pid="32320"/>)";
    // The close after the missing file failed too, yet the download's DM_ERROR_FILE stays the
    // scan's failure.
    EXPECT_TRUE(test::IsLibraryFailure(scan(missing), "DmInt0", DM_ERROR_FILE));
    EXPECT_EQ(fault.failedCloses(), 1);

    // After a download that worked, the close's failure is the scan's.
    EXPECT_EQ(scan(types), test::libraryText(DM_ERROR_DEVICE));
    EXPECT_EQ(fault.failedCloses(), 2);
    // The close failure after A1's download ends the pass, so B2 is never opened and the count
    // stays at two; states() only lists, opening nothing.
    EXPECT_EQ(states().at("A1"), DM_STATE_CONFIGURED);
    EXPECT_EQ(states().at("B2"), DM_STATE_NEEDS_FIRMWARE);
}

TEST_F(TwoWaitingBoards, LogThatCannotBeOpenedDoesNotStopTheScan)
{
    // A folder under the log's name cannot be opened as a file, yet both boards are served.
    std::filesystem::create_directory(folder.path() + "/service.log");
    EXPECT_EQ(scan(types), "");
    EXPECT_EQ(states(), (std::map<std::string, int32_t>{{"A1", DM_STATE_CONFIGURED}, {"B2", DM_STATE_CONFIGURED}}));
}

TEST_F(TwoWaitingBoards, InvalidTypeEntryServesNobody)
{
    // The third entry, counted from zero as #2, is refused, and with it the whole configuration,
    // so even the valid entries serve nobody.
    EXPECT_EQ(scan(types + R"(<type name="C" fw="c.img" type="3" vid="0x2A9D" pid="1"/>)"), "Invalid device entry #2");
    EXPECT_EQ(states(), (std::map<std::string, int32_t>{{"A1", DM_STATE_NEEDS_FIRMWARE}, {"B2", DM_STATE_NEEDS_FIRMWARE}}));
}

TEST(ScanWithoutHostTest, FailedInitIsNotReplacedByTheFailedRelease)
{
    test::TempFolder folder;
    folder.write("data/service.xml", "<service/>");
    test::NoHostReachable noHost;
    // Loading needs no host; only the scan's DmInitEx reaches it, and its failure is what the scan
    // throws, not a failure of the release that follows.
    LoadServiceConfig(folder.path() + "/");
    EXPECT_TRUE(test::FailsWithLibraryText(ScanAndDownload, "DmInitEx", DM_ERROR_NO_HOST));
}

}  // namespace
}  // namespace fwloadsvc

// The wrapper over the older device API, against the simulated host.
#include "DmWrapper.h"
#include "LibraryTestSupport.h"

#include <SimHost.h>
#include <dmapi.h>

#include <gtest/gtest.h>


namespace fwloadsvc {
namespace {

using test::failureOf;
using test::FailsWithLibraryText;

// Each test gets a simulated host with the given boards, by default two running boards with
// serials DMA and DMB. SetUp initialises the library, and TearDown requires its release to work,
// so a test that releases the library itself must initialise it again before it ends.
class DmWrapperTest : public ::testing::Test {
protected:
    explicit DmWrapperTest(std::vector<std::string> boards = {"serial=DMA", "serial=DMB"}) : host(std::move(boards))
    {
    }
    void SetUp() override { InitLibrary("/opt/service/"); }
    void TearDown() override { EXPECT_EQ(failureOf(DeInitLibrary), ""); }

    simhost::testing::SimHost host;
};

class NoBoardTest : public DmWrapperTest {
protected:
    // The same fixture on a host with no boards at all.
    NoBoardTest() : DmWrapperTest({}) {}
};

TEST_F(NoBoardTest, EmptyEnumerationStillAdvancesTheRound)
{
    // enumerationRound moves on at every EnumerateDevices call, also one that lists nothing.
    const int32_t before = enumerationRound;
    EXPECT_TRUE(EnumerateDevices(-1).empty());
    EXPECT_EQ(enumerationRound, before + 1);
}

TEST_F(DmWrapperTest, EntriesDescribeTheBoardsOfThisRound)
{
    auto entries = EnumerateDevices(-1);
    ASSERT_EQ(entries.size(), 2u);
    for (int32_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        // An entry's index is its place in this listing and its round the counter after the call;
        // Info gives id -1 because no handle is open yet.
        EXPECT_EQ(entries[i].index, i);
        EXPECT_EQ(entries[i].round, enumerationRound);
        const DmDeviceInfo info = entries[i].Info();
        EXPECT_EQ(info.id, -1);
        EXPECT_EQ(info.vendorId, 0x2a9d);
        EXPECT_EQ(info.productId, 0x7e41);
        EXPECT_NE(info.state, 2);  // these boards run their firmware already
        EXPECT_NE(info.name.find(i == 0 ? "DMA" : "DMB"), std::string::npos) << info.name;
    }
}

TEST_F(DmWrapperTest, OpenedDeviceCarriesItsHandleAsId)
{
    auto entries = EnumerateDevices(-1);
    // Open copies the entry's name and ids into the device and uses the library's handle as its
    // id.
    DmDevice device = entries[1].Open();
    EXPECT_NE(device.handle, -1);
    EXPECT_EQ(device.id, device.handle);
    EXPECT_EQ(device.name, entries[1].name);
    EXPECT_EQ(device.vendorId, entries[1].vendorId);
    EXPECT_EQ(failureOf([&] { device.Close(); }), "");
    // The second Close reaches the library with the same handle, now closed, which the library
    // refuses as invalid.
    EXPECT_TRUE(FailsWithLibraryText([&] { device.Close(); }, "DmClose", DM_ERROR_INVALID_HANDLE));
}

TEST_F(DmWrapperTest, EntryOfAnOlderRoundIsRefusedWithoutOpening)
{
    auto old = EnumerateDevices(-1);
    // The second listing makes the first list's entries stale: Open compares the entry's round
    // with the counter and throws before DmOpen is called.
    EnumerateDevices(-1);
    EXPECT_EQ(failureOf([&] { old[0].Open(); }), "Invalid enumeration round.");
    // Nothing was opened: the current round opens the same board.
    DmDevice device = EnumerateDevices(-1)[0].Open();
    device.Close();
}

TEST_F(DmWrapperTest, FailedEnumerationEndsTheRoundOfTheEntriesBefore)
{
    auto old = EnumerateDevices(-1);
    // The failed DmEnumerate still advances the round, so entries from before it stay refused
    // after the library is initialised again.
    DeInitLibrary();
    EXPECT_TRUE(FailsWithLibraryText([] { EnumerateDevices(-1); }, "DmEnumerate", DM_ERROR_NOT_INITIALISED));
    InitLibrary("/opt/service/");
    // The library has no list now: an entry taken for this round would reach it with its index.
    EXPECT_EQ(failureOf([&] { old[0].Open(); }), "Invalid enumeration round.");
}

TEST_F(DmWrapperTest, FailedOpenCarriesTheLibrarysText)
{
    // With DMA held by the host, DmOpen fails with DM_ERROR_IN_USE and the wrapper throws the
    // library's own text for it.
    host.control("hold DMA on");
    auto entries = EnumerateDevices(-1);
    EXPECT_TRUE(FailsWithLibraryText([&] { entries[0].Open(); }, "DmOpen", DM_ERROR_IN_USE));
}

TEST_F(DmWrapperTest, DefaultDeviceHasNoHandle)
{
    // A default device has -1 for handle, id, extra and both ids, and 0 for state; Close and Int0
    // on it still reach the library, which refuses handle -1.
    DmDevice device;
    EXPECT_EQ(device.handle, -1);
    EXPECT_EQ(device.id, -1);
    EXPECT_EQ(device.state, 0);
    EXPECT_EQ(device.extra, -1);
    EXPECT_EQ(device.vendorId, -1);
    EXPECT_EQ(device.productId, -1);
    EXPECT_TRUE(FailsWithLibraryText([&] { device.Close(); }, "DmClose", DM_ERROR_INVALID_HANDLE));
    EXPECT_TRUE(FailsWithLibraryText([&] { device.Int0(1, "/nonexistent.img"); }, "DmInt0", DM_ERROR_INVALID_HANDLE));
}

TEST(DmWrapperUninitialisedTest, CallsBeforeInitFailWithTheLibrarysText)
{
    // No fixture here, so the library is never initialised: the host alone does not do it.
    simhost::testing::SimHost host;
    const int32_t before = enumerationRound;
    EXPECT_TRUE(FailsWithLibraryText([] { EnumerateDevices(-1); }, "DmEnumerate", DM_ERROR_NOT_INITIALISED));
    // The round moves on although DmEnumerate failed.
    EXPECT_EQ(enumerationRound, before + 1) << "a failed enumeration is a round too";
    EXPECT_TRUE(FailsWithLibraryText(DeInitLibrary, "DmDeInit", DM_ERROR_NOT_INITIALISED));
}

TEST(DmWrapperNoHostTest, InitFailureCarriesTheLibrarysText)
{
    // For this test's scope the platform looks for the host at a socket nobody listens on, so
    // DmInitEx fails with DM_ERROR_NO_HOST.
    test::NoHostReachable noHost;
    EXPECT_TRUE(FailsWithLibraryText([] { InitLibrary("/opt/service/"); }, "DmInitEx", DM_ERROR_NO_HOST));
}

}  // namespace
}  // namespace fwloadsvc

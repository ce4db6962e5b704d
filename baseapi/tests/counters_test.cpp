// Handles and error numbers of a fresh process: two counters from 0xA4D26000. This executable
// holds only this test, so nothing has counted before it.
#include "ApiTestSupport.h"

#include <orvex.h>

#include <SimHost.h>

#include <gtest/gtest.h>

namespace orvex::apitest {
namespace {

TEST(Counters, HandlesAndErrorNumbersCountSeparatelyFrom0xA4D26000)
{
    simhost::testing::SimHost host;
    int32_t handle = 0;
    const int32_t firstFailure = OxOpen(0, &handle);
    EXPECT_EQ(static_cast<uint32_t>(firstFailure), 0xA4D26000u);
    EXPECT_LT(firstFailure, 0);
    EXPECT_EQ(static_cast<uint32_t>(OxClose(5)), 0xA4D26001u);

    int32_t count = 0;
    ASSERT_EQ(OxEnumerate(0x2a9d, 0x7e41, &count), 0);
    ASSERT_EQ(OxOpen(0, &handle), 0);
    EXPECT_EQ(static_cast<uint32_t>(handle), 0xA4D26000u);
    ASSERT_EQ(OxClose(handle), 0);
    ASSERT_EQ(OxOpen(0, &handle), 0);
    EXPECT_EQ(static_cast<uint32_t>(handle), 0xA4D26001u);
    EXPECT_EQ(static_cast<uint32_t>(OxClose(5)), 0xA4D26002u);

    // Cleanup resets neither counter.
    EXPECT_EQ(OxCleanup(), 0);
    ASSERT_EQ(OxEnumerate(0x2a9d, 0x7e41, &count), 0);
    ASSERT_EQ(OxOpen(0, &handle), 0);
    EXPECT_EQ(static_cast<uint32_t>(handle), 0xA4D26002u);
    EXPECT_EQ(static_cast<uint32_t>(OxClose(5)), 0xA4D26003u);
    OxCleanup();
    OxEnumerate(0, 0, &count);
}

}  // namespace
}  // namespace orvex::apitest

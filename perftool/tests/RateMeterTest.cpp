// The sliding-window meter, with the times given so that the window's edge can be hit exactly.
#include "RateMeter.h"

#include <QDateTime>

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

struct MeterCase {
    const char* name;
    std::vector<std::pair<int64_t, int64_t>> records;  // time in ms, bytes
    double rate;                                        // bytes per millisecond
};

class RateMeterTest : public ::testing::TestWithParam<MeterCase> {};

TEST_P(RateMeterTest, RateOverTheWindow)
{
    RateMeter meter(2000);
    for (const auto& [time, bytes] : GetParam().records)
        meter.addAt(time, bytes);
    EXPECT_DOUBLE_EQ(meter.rate(), GetParam().rate);
}

const MeterCase meterCases[] = {
    {"Empty", {}, 0.0},
    {"OneRecord", {{1000, 4096}}, 0.0},
    {"SameMillisecond", {{1000, 4096}, {1000, 4096}, {1000, 4096}}, 0.0},
    // Every record counts, the oldest included, over the span from oldest to newest.
    {"TwoRecords", {{1000, 100}, {1010, 300}}, 40.0},
    {"EdgeExactlyOneWindowOldStays", {{1000, 1000}, {3000, 3000}}, 2.0},
    {"OneMillisecondBeyondTheEdgeGoes", {{1000, 1000}, {2001, 500}, {3001, 1500}}, 2.0},
    {"AllButTheNewestGone", {{1000, 1000}, {5000, 500}}, 0.0},
};

INSTANTIATE_TEST_SUITE_P(Meter, RateMeterTest, ::testing::ValuesIn(meterCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RateMeter, RecordsLeaveTheWindowAsTimeGoesOn)
{
    RateMeter meter(2000);
    meter.addAt(0, 1'000'000);
    meter.addAt(1000, 1000);
    meter.addAt(2000, 1000);
    EXPECT_DOUBLE_EQ(meter.rate(), 1'002'000.0 / 2000.0);
    meter.addAt(2001, 1000);  // the first record is now 2001 ms old
    EXPECT_DOUBLE_EQ(meter.rate(), 3000.0 / 1001.0);
}

TEST(RateMeter, ClockedAddUsesTheWallClock)
{
    // A record one second before the clock, then one that add stamps itself: the rate spans from
    // the first to the moment add read the clock, which lies between before and after.
    RateMeter meter(2000);
    const int64_t before = QDateTime::currentMSecsSinceEpoch();
    meter.addAt(before - 1000, 1000);
    meter.add(1000);
    const int64_t after = QDateTime::currentMSecsSinceEpoch();
    EXPECT_LE(meter.rate(), 2000.0 / 1000.0);
    EXPECT_GE(meter.rate(), 2000.0 / static_cast<double>(after - before + 1000));
}

}  // namespace

// Ids of the tables behind handles and error numbers, also once their counter has wrapped.
#include "src/idregistry.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

namespace orvex::core::testing {
namespace {

// Where the counter stands, the ids still in the table, and the id it must give.
struct IdCase {
    const char* name;
    uint32_t counter;
    std::set<int32_t> held;
    int32_t expected;
};

class TakeFreeId : public ::testing::TestWithParam<IdCase> {};

TEST_P(TakeFreeId, GivesTheNextIdThatMeansNothingElse)
{
    uint32_t counter = GetParam().counter;
    const auto& held = GetParam().held;
    const int32_t id =
        takeFreeId(counter, [&](int32_t candidate) { return held.count(candidate) > 0; });
    EXPECT_EQ(id, GetParam().expected);
    // The counter stands behind the id it gave.
    EXPECT_EQ(counter, static_cast<uint32_t>(id) + 1);
}

INSTANTIATE_TEST_SUITE_P(
    Counters, TakeFreeId,
    ::testing::Values(
        IdCase{"First", 0xA4D26000u, {}, static_cast<int32_t>(0xA4D26000u)},
        IdCase{"JustBelowMinusOne", 0xFFFFFFFEu, {}, -2},
        IdCase{"MinusOneIsNoHandle", 0xFFFFFFFFu, {}, 1},
        IdCase{"ZeroIsSuccess", 0u, {}, 1},
        IdCase{"OutOfMemoryNumber", 0xA4D25FFFu, {}, static_cast<int32_t>(0xA4D26000u)},
        IdCase{"StillHeldAfterWrapping", 5u, {5, 6, 8}, 7},
        IdCase{"HeldBehindTheReservedOnes", 0xFFFFFFFFu, {1, 2}, 3}),
    [](const auto& info) { return std::string(info.param.name); });

// A table whose counter starts just below 0 goes round it without handing out 0 or -1.
TEST(IdRegistry, CounterGoesRoundZero)
{
    IdRegistry<std::string> table(0xFFFFFFFEu);
    const int32_t a = table.add("a");
    const int32_t b = table.add("b");
    EXPECT_EQ(a, -2);
    EXPECT_EQ(b, 1);
    EXPECT_EQ(table.get(a), "a");
    EXPECT_EQ(table.get(b), "b");
    table.erase(a);
    EXPECT_EQ(table.get(a), std::nullopt);
}

}  // namespace
}  // namespace orvex::core::testing

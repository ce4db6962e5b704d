// The form's number reading and the status lines' number writing.
#include "Format.h"
#include "CaseName.h"

#include <QLocale>

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>

namespace {

// ok is the expected success flag; value is compared only when ok is true.
struct NumberCase {
    const char* text;
    bool ok;
    uint32_t value;
};

// Prints the text in quotes, so a failing case names its input.
std::ostream& operator<<(std::ostream& out, const NumberCase& c)
{
    return out << '"' << c.text << '"';
}

class ParseNumberTest : public ::testing::TestWithParam<NumberCase> {};

TEST_P(ParseNumberTest, HexadecimalOnlyAfterLowerCasePrefix)
{
    // ok starts as the opposite of the expected flag, so the test passes only if parseNumber sets
    // ok itself in both outcomes.
    bool ok = !GetParam().ok;
    const uint32_t value = parseNumber(QString::fromLatin1(GetParam().text), &ok);
    EXPECT_EQ(ok, GetParam().ok);
    if (GetParam().ok)
        EXPECT_EQ(value, GetParam().value);
}

// Hex digits may be in either case, but only the lower-case prefix 0x is accepted. A bare prefix,
// values above 32 bits in either base, a minus sign, trailing letters and empty text are all
// rejected.
INSTANTIATE_TEST_SUITE_P(Texts, ParseNumberTest,
                         ::testing::Values(NumberCase{"0x00010000", true, 0x10000},
                                           NumberCase{"0xfFfFfFfF", true, 0xFFFFFFFF},
                                           NumberCase{"65536", true, 65536},
                                           NumberCase{"4294967295", true, 4294967295u},
                                           NumberCase{"0", true, 0},
                                           NumberCase{"0x", false, 0},
                                           NumberCase{"0X100", false, 0},
                                           NumberCase{"0x100000000", false, 0},
                                           NumberCase{"4294967296", false, 0},
                                           NumberCase{"-1", false, 0},
                                           NumberCase{"1a", false, 0},
                                           NumberCase{"", false, 0}),
                         testsupport::CaseName());

struct PrefixCase {
    const char* locale;
    double value;
    const char* text;
};

std::ostream& operator<<(std::ostream& out, const PrefixCase& c)
{
    return out << c.locale << ' ' << c.text;
}

class FormatPrefixedTest : public ::testing::TestWithParam<PrefixCase> {
protected:
    // Sets the default locale for the case, and TearDown puts back the C locale so later tests are
    // unaffected.
    void SetUp() override { QLocale::setDefault(QLocale(QString::fromLatin1(GetParam().locale))); }
    void TearDown() override { QLocale::setDefault(QLocale::c()); }
};

TEST_P(FormatPrefixedTest, StepsOf1024InTheDefaultLocale)
{
    // Three decimals throughout; the expected text already has the locale's separators.
    EXPECT_EQ(formatPrefixed(GetParam().value, 3).toStdString(), GetParam().text);
}

// Prefixes go up in steps of 1024, and a value keeps the smaller prefix up to and including 1024
// of it. Without a prefix the text ends in a space followed by an empty prefix. Example: 1048576 +
// 1024 = 1049600, and 1049600 / 1048576 ≈ 1.00098, shown as 1.001 M. 2^80 / 2^60 = 1048576 E
// because E is the last prefix.
INSTANTIATE_TEST_SUITE_P(
    Values, FormatPrefixedTest,
    ::testing::Values(PrefixCase{"C", 0.0, "0.000  "},
                      PrefixCase{"C", 1024.0, "1024.000  "},  // 1024 itself keeps no prefix
                      PrefixCase{"C", 1536.0, "1.500 k"},
                      PrefixCase{"C", 1048576.0, "1024.000 k"},
                      PrefixCase{"C", 1048576.0 + 1024.0, "1.001 M"},
                      PrefixCase{"C", std::ldexp(1.0, 70), "1024.000 E"},  // E is the last prefix
                      PrefixCase{"C", std::ldexp(1.0, 80), "1048576.000 E"},
                      PrefixCase{"en_US", std::ldexp(1.0, 70), "1,024.000 E"},
                      PrefixCase{"de_DE", 1536.0, "1,500 k"},
                      PrefixCase{"de_DE", std::ldexp(1.0, 70), "1.024,000 E"}),
    testsupport::CaseName());

TEST(FormatPrefixed, WholeNumbersAsTheirDoubleAndOtherDecimals)
{
    QLocale::setDefault(QLocale::c());
    // The integer overload gives the same text as the double one.
    EXPECT_EQ(formatPrefixed(uint64_t{1536}, 3), QStringLiteral("1.500 k"));
    // 2^64 − 1 as a double becomes 2^64, and 2^64 / 2^60 = 16, so it shows as 16.000 E.
    EXPECT_EQ(formatPrefixed(uint64_t{18446744073709551615u}, 3), QStringLiteral("16.000 E"));
    // 2.5 × 1048576 with one decimal.
    EXPECT_EQ(formatPrefixed(2.5 * 1048576.0, 1), QStringLiteral("2.5 M"));
}

TEST(FormatElapsed, HoursMinutesSecondsWithoutWrappingAtADay)
{
    // 3725 s = 1 h 2 min 5 s; 360000 s = 100 h, so the hours go past 24 and past two digits.
    const std::pair<int64_t, const char*> cases[] = {
        {0, "00:00:00"}, {59, "00:00:59"}, {3725, "01:02:05"}, {86399, "23:59:59"}, {360000, "100:00:00"}};
    for (const auto& [seconds, text] : cases)
        EXPECT_EQ(formatElapsed(seconds).toStdString(), text) << seconds;
}

}  // namespace

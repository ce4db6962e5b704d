// The data a run writes: the alternating rhythm, the random bytes and the four pattern buffers.
#include "Patterns.h"

#include "TestTypes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace {

// Reference rhythm: byte i is 0x00 when (i + phase) / 4 is even and 0xFF when it is odd, giving
// groups of four; phase shifts the start.
std::vector<uint8_t> rhythm(std::size_t size, int32_t phase)
{
    std::vector<uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = ((i + static_cast<std::size_t>(phase)) / 4) % 2 == 0 ? 0x00 : 0xFF;
    return bytes;
}

TEST(GenerateAlternating, FourZerosFourOnesAndTheCounterCarriesOn)
{
    // Starts as 0x55, so any byte left unwritten would not match either value.
    std::vector<uint8_t> bytes(13, 0x55);
    int32_t counter = 0;
    generateAlternating(bytes.begin(), bytes.end(), counter);
    EXPECT_EQ(bytes, rhythm(13, 0));
    // The counter moves on by one per byte written.
    EXPECT_EQ(counter, 13);

    // Continuing where it stopped: mid-way through a group of ones.
    std::vector<uint8_t> more(6);
    // With the counter at 13, 13 / 4 = 3 is odd, so bytes 13 to 15 are 0xFF and 16 to 18 are 0x00.
    generateAlternating(more.begin(), more.end(), counter);
    EXPECT_EQ(more, (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00}));
    EXPECT_EQ(counter, 19);
}

TEST(GenerateAlternating, CounterWrapsInsteadOfOverflowing)
{
    std::vector<uint8_t> bytes(2);
    // The expected bytes follow the counter read as unsigned: 0x7FFFFFFF / 4 is odd, giving 0xFF,
    // and 0x80000000 / 4 is even, giving 0x00.
    int32_t counter = 0x7FFFFFFF;
    generateAlternating(bytes.begin(), bytes.end(), counter);
    EXPECT_EQ(bytes, (std::vector<uint8_t>{0xFF, 0x00}));
    EXPECT_EQ(counter, static_cast<int32_t>(0x80000001u));
}

TEST(GenerateRandom, LowBitsOfRandInBufferOrder)
{
    // The same seed before both sequences makes the expected bytes equal to what generateRandom
    // should produce.
    std::srand(1234);
    std::vector<uint8_t> expected(64);
    for (auto& b : expected)
        b = static_cast<uint8_t>(std::rand() & 0xFF);

    std::srand(1234);
    std::vector<uint8_t> bytes(64);
    generateRandom(bytes.begin(), bytes.end());
    EXPECT_EQ(bytes, expected);
}

TEST(FillPattern, EachPatternFillsTheWholeBuffer)
{
    // 120 bytes is a whole number of groups of four.
    const std::size_t size = 5 * 24;
    std::vector<uint8_t> buffer(size);

    fillPattern(buffer, Pattern::zero);
    EXPECT_EQ(buffer, std::vector<uint8_t>(size, 0x00));

    fillPattern(buffer, Pattern::one);
    EXPECT_EQ(buffer, std::vector<uint8_t>(size, 0xFF));

    std::vector<uint8_t> alternating(size);
    fillPattern(alternating, Pattern::zeroOne);
    EXPECT_EQ(alternating, rhythm(size, 0));

    // Reseeding again makes the pattern's random fill comparable with a direct generateRandom
    // call.
    std::srand(99);
    std::vector<uint8_t> expected(size);
    generateRandom(expected.begin(), expected.end());
    std::srand(99);
    std::vector<uint8_t> random(size);
    fillPattern(random, Pattern::random);
    EXPECT_EQ(random, expected);
    // Guards against a constant fill that would still equal a constant expected buffer.
    EXPECT_GT(std::count_if(random.begin(), random.end(), [&random](uint8_t b) { return b != random[0]; }), 0);
}

TEST(FillPattern, UnknownPatternLeavesTheBufferZeroFilled)
{
    // None of these is a Pattern value.
    for (int32_t pattern : {-1, 4, 255}) {
        std::vector<uint8_t> buffer(40);
        fillPattern(buffer, pattern);
        EXPECT_EQ(buffer, std::vector<uint8_t>(40, 0x00)) << "pattern " << pattern;
    }
}

}  // namespace

// The data that a run writes: one pattern buffer, filled once per run.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <vector>

// 4 bytes 0x00, then 4 bytes 0xFF, and so on; counter carries the rhythm across calls.
template <typename Iterator>
void generateAlternating(Iterator first, Iterator last, int32_t& counter)
{
    for (; first != last; ++first) {
        *first = (counter & 4) != 0 ? 0xFF : 0x00;
        counter = static_cast<int32_t>(static_cast<uint32_t>(counter) + 1);  // wraps, never overflows
    }
}

template <typename Iterator>
void generateRandom(Iterator first, Iterator last)
{
    for (; first != last; ++first)
        *first = static_cast<uint8_t>(std::rand());
}

// Fills a zero-filled buffer by one of the Pattern values.
void fillPattern(std::vector<uint8_t>& buffer, int32_t pattern);

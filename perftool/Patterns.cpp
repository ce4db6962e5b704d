/*
 * Fills the run's pattern buffer by the chosen Pattern: all 0xFF, alternating four-byte runs, or
 * rand bytes. Zero and unknown values leave the buffer as it came.
 */
#include "Patterns.h"

#include "TestTypes.h"

#include <algorithm>

void fillPattern(std::vector<uint8_t>& buffer, int32_t pattern)
{
    switch (pattern) {
    case Pattern::one:
        std::fill(buffer.begin(), buffer.end(), 0xFF);
        break;
    case Pattern::zeroOne: {
        int32_t counter = 0;
        generateAlternating(buffer.begin(), buffer.end(), counter);
        break;
    }
    case Pattern::random:
        generateRandom(buffer.begin(), buffer.end());
        break;
    default:
        break;
    }
}

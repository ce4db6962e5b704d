// Helpers for driving the exported functions against the simulated host.
#pragma once

#include "CompressedForm.h"

#include <orvex.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace orvex::apitest {

using orvex::core::testing::compressedForm;

// The text filed under a failed call's number; "" for success.
inline std::string errorText(int32_t result)
{
    if (result == 0)
        return {};
    std::vector<char> buffer(OX_TEXT_BUFFER_SIZE, 'x');
    OxGetLastErrorText(result, buffer.data());
    return buffer.data();
}

// A fixture's end: forgets every handle, closes every listed device before the host goes and
// sets the default log level again.
inline void releaseBoards()
{
    OxCleanup();
    int32_t count = 0;
    OxEnumerate(0, 0, &count);
    OxSetLogLevel(2);
}

// A design file as the FPGA tools write it: padding, the sync word at offset 48, then the
// big-endian word that names the design.
inline std::vector<uint8_t> designFile(const char (&name)[5], std::size_t size = 4096)
{
    std::vector<uint8_t> design(size, 0xFF);
    const uint8_t head[] = {0xAA, 0x99, 0x55, 0x66};
    std::copy(head, head + 4, design.begin() + 48);
    std::copy(name, name + 4, design.begin() + 52);
    for (std::size_t i = 56; i < size; ++i)
        design[i] = static_cast<uint8_t>(i * 13);
    return design;
}

// The same bytes in the order the board takes them: every byte turned end for end.
inline std::vector<uint8_t> boardOrder(std::vector<uint8_t> bytes)
{
    for (auto& b : bytes) {
        uint8_t r = 0;
        for (int k = 0; k < 8; ++k)
            if (b & (1 << k))
                r = static_cast<uint8_t>(r | (1 << (7 - k)));
        b = r;
    }
    return bytes;
}

inline std::string textOf(int32_t (*read)(int32_t, char*), int32_t handle)
{
    std::vector<char> buffer(OX_TEXT_BUFFER_SIZE, 'x');
    const int32_t result = read(handle, buffer.data());
    if (result != 0)
        return "failed: " + errorText(result);
    return buffer.data();
}

}  // namespace orvex::apitest

// The compressed design form, for tests of the library's classes and of its exported functions.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <vector>

namespace orvex::core::testing {

// A little-endian size field followed by a zlib stream of the design.
inline std::vector<uint8_t> compressedForm(const std::vector<uint8_t>& design, uint32_t sizeField)
{
    uLongf packed = compressBound(static_cast<uLong>(design.size()));
    std::vector<uint8_t> form(4 + packed);
    compress2(form.data() + 4, &packed, design.data(), static_cast<uLong>(design.size()), 9);
    form.resize(4 + packed);
    for (int i = 0; i < 4; ++i)
        form[static_cast<std::size_t>(i)] = static_cast<uint8_t>(sizeField >> (8 * i));
    return form;
}

// The form whose size field gives the design's own size.
inline std::vector<uint8_t> compressedForm(const std::vector<uint8_t>& design)
{
    return compressedForm(design, static_cast<uint32_t>(design.size()));
}

}  // namespace orvex::core::testing

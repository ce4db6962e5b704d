// The fixed-size text buffers that every text crossing the library's boundary travels in.
#pragma once

#include <orvex.h>

#include <string>
#include <vector>

namespace orvex::detail {

// Zero-filled; holds at most the first OX_TEXT_BUFFER_SIZE - 1 bytes of text, so it always ends
// with a zero byte.
inline std::vector<char> textBuffer(const std::string& text = {})
{
    std::vector<char> buffer(OX_TEXT_BUFFER_SIZE, '\0');
    text.copy(buffer.data(), buffer.size() - 1);
    return buffer;
}

inline std::string textOf(const std::vector<char>& buffer)
{
    return std::string(buffer.data());
}

}  // namespace orvex::detail

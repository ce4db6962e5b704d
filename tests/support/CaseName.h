#pragma once
// Names a row of a parameterised test after its printed value, so that the name says what the
// row checks and stays the same from build to build: row 3 printed "attach zz:1" becomes
// "3_attach_zz_1". The row's number keeps apart names that differ only in punctuation.
// A row type prints through its operator<< or PrintTo; without one GoogleTest prints raw bytes
// (addresses among them), which are refused.
#include <gtest/gtest.h>

#include <cctype>
#include <stdexcept>
#include <string>

namespace testsupport {

inline std::string caseNameOf(std::size_t index, const std::string& printed)
{
    constexpr std::size_t maxLength = 60;
    if (printed.find("-byte object <") != std::string::npos)
        throw std::logic_error("row type without a printer: " + printed);
    std::string name = std::to_string(index) + '_';
    for (const char c : printed) {
        if (name.size() >= maxLength)
            break;
        if (std::isalnum(static_cast<unsigned char>(c)))
            name += c;
        else if (name.back() != '_')
            name += '_';
    }
    if (name.back() == '_')
        name.pop_back();
    return name;
}

struct CaseName {
    template <class Param>
    std::string operator()(const ::testing::TestParamInfo<Param>& info) const
    {
        return caseNameOf(info.index, ::testing::PrintToString(info.param));
    }
};

}  // namespace testsupport

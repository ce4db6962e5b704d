// The dynamic symbol table of the built library holds the 22 functions and nothing else. The table
// has no order that the build fixes, so the names are compared as a set.
#include <orvex.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Runs nm on the library through popen and keeps the third field of each output line, which is the
// symbol name. If the pipe cannot be started, it returns an empty list, and that fails the
// comparison below. pclose is the deleter, so the pipe is closed on every return.
std::vector<std::string> definedDynamicSymbols(const std::string& library)
{
    const std::string command = "nm -D --defined-only '" + library + "'";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe)
        return {};
    std::vector<std::string> names;
    char line[1024];
    while (fgets(line, sizeof line, pipe.get())) {
        std::istringstream fields(line);
        std::string address, type, name;
        // Lines with fewer than three fields add no name.
        if (fields >> address >> type >> name)
            names.push_back(name);
    }
    return names;
}

TEST(Exports, ExactlyTheTwentyTwoFunctions)
{
    // Kept in sorted order, because the exported names are sorted before the comparison. With this
    // order the comparison checks them as a set: any extra, missing or renamed export fails it.
    const std::vector<std::string> expected{
        "OxCleanup",          "OxClose",
        "OxEnumerate",        "OxGetDerivateId",
        "OxGetDerivateInfo",  "OxGetFirmwareVersion",
        "OxGetLastErrorText", "OxGetSerialNumber",
        "OxGetUserId",        "OxGetVersion",
        "OxInit",             "OxOpen",
        "OxProgramFpgaFromBin", "OxProgramFpgaFromMemory",
        "OxReadBlock",        "OxReadRegister",
        "OxResetFpga",        "OxSetLogLevel",
        "OxSetTimeout",       "OxSetUserId",
        "OxWriteBlock",       "OxWriteRegister"};
    std::vector<std::string> exported = definedDynamicSymbols(ORVEX_LIBRARY_FILE);
    std::sort(exported.begin(), exported.end());
    EXPECT_EQ(exported, expected);
}

TEST(Exports, VersionIsOneZeroZero)
{
    // The outputs start at -1, so if the call leaves one unwritten, the expectations below fail.
    int32_t major = -1, minor = -1, build = -1;
    EXPECT_EQ(OxGetVersion(&major, &minor, &build), 0);
    EXPECT_EQ(major, 1);
    EXPECT_EQ(minor, 0);
    EXPECT_EQ(build, 0);
}

}  // namespace

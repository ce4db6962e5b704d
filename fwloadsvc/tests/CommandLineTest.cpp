// Which command lines are verbs, and how the arguments become one command line.
#include "CommandLine.h"

#include <gtest/gtest.h>

#include <vector>

namespace fwloadsvc {
namespace {

// Only the whole line counts: a dash and one of i, k, s or u, in either case, names a verb; a
// blank before or after, a second letter or argument, a missing dash, a slash or a double dash
// gives RunAsService, as does the empty line.
TEST(CommandLineTest, OnlyTheWholeLineIsAVerb)
{
    const struct {
        const char* line;
        Verb verb;
    } cases[] = {
        {"-i", Verb::Install},       {"-I", Verb::Install},      {"-k", Verb::Stop},
        {"-K", Verb::Stop},          {"-s", Verb::Start},        {"-S", Verb::Start},
        {"-u", Verb::Remove},        {"-U", Verb::Remove},       {"", Verb::RunAsService},
        {"-i ", Verb::RunAsService}, {" -i", Verb::RunAsService}, {"-ix", Verb::RunAsService},
        {"-i x", Verb::RunAsService}, {"i", Verb::RunAsService},  {"/i", Verb::RunAsService},
        {"--i", Verb::RunAsService}, {"-x", Verb::RunAsService},
    };
    // Quoting the line in the trace makes a failing "" or a line with blanks visible in the
    // output.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.line + "\"");
        EXPECT_EQ(VerbOf(c.line), c.verb);
    }
}

TEST(CommandLineTest, ArgumentsAreJoinedBySingleBlanks)
{
    const struct {
        std::vector<const char*> argv;
        const char* line;
    } cases[] = {
        {{"fwloadsvc"}, ""},
        {{"fwloadsvc", "-i"}, "-i"},
        {{"fwloadsvc", "-i", ""}, "-i "},
        {{"fwloadsvc", "-i", "x"}, "-i x"},
        {{"fwloadsvc", " a  b "}, " a  b "},
        {{"fwloadsvc", "", ""}, " "},
    };
    // argv[0] never appears, blanks inside an argument stay as they are, and an empty argument
    // still adds its blank: two empty arguments give one blank.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.line + "\"");
        EXPECT_EQ(CommandLineOf(static_cast<int>(c.argv.size()), c.argv.data()), c.line);
    }
}

}  // namespace
}  // namespace fwloadsvc

#include "LibraryTestSupport.h"

#include <dmapi.h>

#include <cstdlib>
#include <exception>
#include <vector>

namespace fwloadsvc::test {

std::string failureOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

std::string libraryText(int32_t result)
{
    std::vector<char> text(DM_TEXT_BUFFER_SIZE, '\0');
    DmGetLastErrorText(result, text.data());
    return text.data();
}

::testing::AssertionResult FailsWithLibraryText(const std::function<void()>& call, int32_t result)
{
    const std::string failure = failureOf(call);
    const std::string expected = libraryText(result);
    if (!failure.empty() && failure == expected)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "threw \"" << failure << "\", the library's text for " << result
                                         << " is \"" << expected << "\"";
}

NoHostReachable::NoHostReachable()
{
    if (const char* path = std::getenv("ORVEX_SIMHOST"))
        previous = path;
    setenv("ORVEX_SIMHOST", "/nonexistent/orvex-simhost.sock", 1);
}

NoHostReachable::~NoHostReachable()
{
    if (previous)
        setenv("ORVEX_SIMHOST", previous->c_str(), 1);
    else
        unsetenv("ORVEX_SIMHOST");
}

}  // namespace fwloadsvc::test

/*
 * Turns failures into text and compares them with what the library says itself: failureOf catches
 * the text of a thrown exception, libraryText asks DmGetLastErrorText for a result code, and
 * IsLibraryFailure joins the two. NoHostReachable swaps the ORVEX_SIMHOST environment variable for
 * its lifetime and restores it, or removes it when it was unset.
 */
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
    // Zero-filled, so data() reads as a terminated string even where the library writes nothing
    // into it.
    std::vector<char> text(DM_TEXT_BUFFER_SIZE, '\0');
    DmGetLastErrorText(result, text.data());
    return text.data();
}

::testing::AssertionResult IsLibraryFailure(const std::string& failure, const std::string& function, int32_t result)
{
    const std::string expected = libraryText(result);
    // rfind at position 0 is a prefix test: the library's text must both begin with the function's
    // name and equal the failure exactly.
    if (failure.rfind(function + ": ", 0) == 0 && failure == expected)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "failed with \"" << failure << "\"; expected a failure of " << function
                                         << ", the library's text for " << result << " is \"" << expected << "\"";
}

::testing::AssertionResult FailsWithLibraryText(const std::function<void()>& call, const std::string& function,
                                                int32_t result)
{
    return IsLibraryFailure(failureOf(call), function, result);
}

NoHostReachable::NoHostReachable()
{
    // The old value is kept before setenv overwrites it.
    if (const char* path = std::getenv("ORVEX_SIMHOST"))
        previous = path;
    setenv("ORVEX_SIMHOST", "/nonexistent/orvex-simhost.sock", 1);
}

NoHostReachable::~NoHostReachable()
{
    // A variable that was unset before is removed, not left set to an empty value.
    if (previous)
        setenv("ORVEX_SIMHOST", previous->c_str(), 1);
    else
        unsetenv("ORVEX_SIMHOST");
}

}  // namespace fwloadsvc::test

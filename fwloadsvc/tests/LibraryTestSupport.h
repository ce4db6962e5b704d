// Helpers of the tests that reach the older device API.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace fwloadsvc::test {

// The text of the exception that `call` throws, or "" when it returns.
std::string failureOf(const std::function<void()>& call);

// What the library itself says for its latest failure with that result.
std::string libraryText(int32_t result);

// Whether `failure` is a failure of the library's `function` with that result: the library's
// text of its latest failure with that result (fetched afterwards, since it names the call's
// arguments), which begins with the name of the function that failed.
::testing::AssertionResult IsLibraryFailure(const std::string& failure, const std::string& function, int32_t result);
// The same for the text that `call` throws.
::testing::AssertionResult FailsWithLibraryText(const std::function<void()>& call, const std::string& function,
                                                int32_t result);

// Points the platform at a socket where no simulated host listens, for its lifetime.
class NoHostReachable {
public:
    NoHostReachable();
    ~NoHostReachable();
    NoHostReachable(const NoHostReachable&) = delete;
    NoHostReachable& operator=(const NoHostReachable&) = delete;

private:
    std::optional<std::string> previous;
};

}  // namespace fwloadsvc::test

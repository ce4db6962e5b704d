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

// Whether `call` throws exactly the library's text of its latest failure with that result (the
// text is fetched after the call, since it names the call and its arguments).
::testing::AssertionResult FailsWithLibraryText(const std::function<void()>& call, int32_t result);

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

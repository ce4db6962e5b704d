// The text a call fails with, for tests of the library's own classes.
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <string>

namespace orvex::core::testing {

// Runs f and returns the text it fails with; fails the test when it does not fail.
template <typename F>
std::string failureOf(F&& f)
{
    try {
        f();
    } catch (const std::exception& failure) {
        return failure.what();
    }
    ADD_FAILURE() << "no failure";
    return {};
}

}  // namespace orvex::core::testing

// The service never waits on a pipe found under the name of one of its files. An open that did
// would wait for a peer for good, and so would the test: this bounds such a wait and names it.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace fwloadsvc::test {

// Runs `call`, which may open the named pipe at `path` that nobody else opens. When the call has
// not returned within a bound of its own, the pipe is opened from both ends here, again and again,
// which lets every open waiting on it go on, and the result is a failure that names the wait (or
// only the time, when `path` is no pipe).
::testing::AssertionResult ReturnsWithoutWaitingOnPipe(const std::string& path, const std::function<void()>& call);

}  // namespace fwloadsvc::test

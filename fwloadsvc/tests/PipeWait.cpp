#include "PipeWait.h"

#include <chrono>
#include <fcntl.h>
#include <future>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fwloadsvc::test {

namespace {

// Far beyond a non-blocking open, even of a program started for it on a busy machine, and below
// the 30 s after which the service manager gives up on a handler.
constexpr std::chrono::seconds bound{15};

// Both ends at once never wait; closing them at once still wakes an open that waited.
void OpenFromBothEnds(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0)
        ::close(fd);
}

}  // namespace

::testing::AssertionResult ReturnsWithoutWaitingOnPipe(const std::string& path, const std::function<void()>& call)
{
    std::packaged_task<void()> task(call);
    std::future<void> finished = task.get_future();
    std::thread runner(std::move(task));
    const bool waited = finished.wait_for(bound) != std::future_status::ready;
    struct stat status {};
    const bool pipe = ::lstat(path.c_str(), &status) == 0 && S_ISFIFO(status.st_mode);
    while (finished.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
        OpenFromBothEnds(path);
    runner.join();
    finished.get();
    if (!waited)
        return ::testing::AssertionSuccess();
    if (!pipe)
        return ::testing::AssertionFailure() << "took more than " << bound.count() << " s";
    return ::testing::AssertionFailure() << "waited more than " << bound.count() << " s on the pipe " << path
                                         << ", which nobody else opens: a service file was opened blocking";
}

}  // namespace fwloadsvc::test

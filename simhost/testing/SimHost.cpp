/*
 * Sets up and tears down the in-process test host, and runs test calls under another user. The
 * constructor makes a private folder with mkdtemp, starts a Server on a socket inside it, and only
 * then sets ORVEX_SIMHOST. The destructor stops the server before it restores the variable and
 * deletes the folder. asAnotherUser forks a child that drops to user and group 65534, runs the
 * calls and streams their 32-bit results back through a pipe.
 */
#include "SimHost.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace simhost::testing {

namespace {

std::string makeFolder()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "orvex-simhost-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("cannot create a temporary folder");
    return pattern;
}

}  // namespace

SimHost::SimHost(std::vector<std::string> boards, HostOptions options) : folder(makeFolder())
{
    options.boards.insert(options.boards.end(), boards.begin(), boards.end());
    // The earlier value is kept so the destructor can put it back, or unset the variable when
    // there was none.
    if (const char* previous = std::getenv("ORVEX_SIMHOST"))
        previousEnvironment = previous;
    try {
        server = std::make_unique<Server>(folder + "/host.sock", options);
        server->start();
    } catch (...) {
        // A throwing constructor gets no destructor call, so the folder is removed here before
        // rethrowing.
        std::filesystem::remove_all(folder);
        throw;
    }
    ::setenv("ORVEX_SIMHOST", server->socketPath().c_str(), 1);
}

SimHost::~SimHost()
{
    server.reset();
    if (previousEnvironment)
        ::setenv("ORVEX_SIMHOST", previousEnvironment->c_str(), 1);
    else
        ::unsetenv("ORVEX_SIMHOST");
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

std::vector<uint32_t> asAnotherUser(const std::function<std::vector<uint32_t>()>& calls)
{
    int pipe[2];
    if (::pipe(pipe) != 0)
        return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe[0]);
        std::vector<uint32_t> results;
        // The group is set first, because once setuid drops root a later setgid would fail. If
        // either call fails, results stay empty and the child writes nothing.
        if (::setgid(65534) == 0 && ::setuid(65534) == 0)
            results = calls();
        ssize_t ignored = ::write(pipe[1], results.data(), results.size() * sizeof(uint32_t));
        (void)ignored;
        ::_exit(0);
    }
    ::close(pipe[1]);
    std::vector<uint32_t> results;
    uint32_t value;
    // Reads whole words until the child's exit closes the pipe; a trailing partial word is
    // dropped.
    while (::read(pipe[0], &value, sizeof value) == sizeof value)
        results.push_back(value);
    ::close(pipe[0]);
    if (::waitpid(child, nullptr, 0) != child)
        return {};
    return results;
}

}  // namespace simhost::testing

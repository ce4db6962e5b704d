#include "SimHost.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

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
    if (const char* previous = std::getenv("ORVEX_SIMHOST"))
        previousEnvironment = previous;
    try {
        server = std::make_unique<Server>(folder + "/host.sock", options);
        server->start();
    } catch (...) {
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

}  // namespace simhost::testing

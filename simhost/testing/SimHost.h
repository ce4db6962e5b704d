// An in-process simulated host for tests.
//
//   simhost::testing::SimHost host;                          // one default board
//   simhost::testing::SimHost host({"serial=A", "serial=B"}); // the boards a test asks for
//   simhost::testing::SimHost host(std::vector<std::string>{});  // no board at all
//   host.control("fault WritePipe error=31");                 // any control command
//
// The constructor starts a simhost::Server on a fresh socket in a private temporary folder and
// points ORVEX_SIMHOST at it, so the platform stand-in of this process talks to it on its next
// connect. The destructor stops the server, removes the socket and its folder, and puts
// ORVEX_SIMHOST back as it was. Board settings and control commands are those of simhost/README.md;
// "" is the default board (2a9d:7e41, serial OX7E41A0000001, further default boards count up).
// One SimHost at a time per process (ORVEX_SIMHOST is process-wide).
#pragma once

#include "../src/Server.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace simhost::testing {

class SimHost {
public:
    explicit SimHost(std::vector<std::string> boards = {""}, HostOptions options = {});
    ~SimHost();
    SimHost(const SimHost&) = delete;
    SimHost& operator=(const SimHost&) = delete;

    // Runs a control command; throws std::invalid_argument with the host's message when refused.
    std::string control(const std::string& commandLine) { return server->control(commandLine); }

    const std::string& socketPath() const { return server->socketPath(); }
    Server& host() { return *server; }

private:
    std::string folder;
    std::optional<std::string> previousEnvironment;
    std::unique_ptr<Server> server;
};

// Runs `calls` as user 65534 in a child process (switching needs root); gives the values it
// reported, none when it could not switch or its end was not seen.
std::vector<uint32_t> asAnotherUser(const std::function<std::vector<uint32_t>()>& calls);

}  // namespace simhost::testing

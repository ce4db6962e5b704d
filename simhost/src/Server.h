// The simulated host's server: a Unix stream socket, one thread per connection, each connection a
// Session on the shared Host.
#pragma once

#include "../protocol/Client.h"
#include "Host.h"
#include "ServiceManager.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace simhost {

class Server {
public:
    // Clients beyond this many are refused (ERROR_REQ_NOT_ACCEP with a message) and let go.
    static constexpr std::size_t maxConnections = 128;

    // Attaches the option's boards and loads the state folder's service database; throws
    // std::invalid_argument for a bad board settings or a corrupt database.
    Server(std::string socketPath, const HostOptions& options);
    ~Server();  // stops
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds the socket (owner-only; parent folder created if missing; a stale socket file of ours
    // is replaced) and starts accepting. Throws std::runtime_error when another live host answers
    // on the path, the path is another user's or no socket, or the socket cannot be bound.
    void start();
    // Tells the running services of the shutdown, closes every connection, joins every thread, ends
    // the service processes, saves the boards' kept state, removes the socket.
    void stop();

    // Runs a control command in-process, the same way as the wire's Control op ("stop" included).
    // Throws std::invalid_argument with a message naming the fault.
    std::string control(const std::string& commandLine);

    // Ends accepting and ends the connections without waiting for them (stop() waits).
    void requestStop();
    bool stopRequested() const { return stopping.load(); }
    // Blocks until requestStop() (or the "stop" command) or until the timeout passes.
    bool waitForStopRequest(std::chrono::milliseconds timeout);

    const std::string& socketPath() const { return path; }
    Host& host() { return *hostModel; }
    ServiceManager& services() { return *serviceManager; }

private:
    struct Connection {
        wire::UniqueFd fd;
        std::thread thread;
        std::atomic<bool> finished{false};
    };

    std::string runControl(const std::string& commandLine, bool& stopServer, bool privileged,
                           const Cancelled& cancelled);
    void acceptLoop();
    void reapFinishedConnections();
    void refuse(wire::UniqueFd fd, uint32_t code, const std::string& message);
    void serve(Connection& connection);

    const std::string path;
    std::unique_ptr<Host> hostModel;
    std::unique_ptr<ServiceManager> serviceManager;
    wire::UniqueFd listener;
    std::thread acceptor;
    bool started = false;
    std::atomic<bool> stopping{false};

    static constexpr std::size_t maxLingering = 16;
    std::deque<wire::UniqueFd> refused;  // the accept thread's alone

    std::mutex connectionsMutex;  // guards connections
    std::list<std::unique_ptr<Connection>> connections;

    std::mutex stopMutex;  // guards nothing but the wait on stopSignal
    std::condition_variable stopSignal;
};

}  // namespace simhost

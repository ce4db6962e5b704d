// simhost: runs the simulated host, or sends it one control command. See simhost/README.md.
#include "Client.h"
#include "Server.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace {

// The usage text is also thrown as the exception message when serve meets an unknown or valueless
// option, so main prints it through fail with exit code 1.
const char usage[] =
    "usage: simhost serve [--socket PATH] [--board BOARD]... [--config FILE] [--state-dir DIR]\n"
    "                     [--erase-ms N] [--link-rate N]\n"
    "       simhost [--socket PATH] ping|list|attach BOARD|detach SERIAL|hold SERIAL on|off|\n"
    "               signal SERIAL initb|done low|normal|fault ...|clear-faults|set KEY=N|stop|\n"
    "               services|service stop|pause|continue|interrogate NAME\n";

// Writes the prefixed message to stderr and returns the given code, so callers can return its
// result as the exit status.
int fail(const std::string& message, int code)
{
    std::cerr << "simhost: " << message << "\n";
    return code;
}

// Options come in flag-value pairs. It runs the server until the server reports a stop request or
// SIGINT or SIGTERM arrives, then stops it.
int serve(std::string socketPath, const std::vector<std::string>& args)
{
    simhost::HostOptions options;
    std::vector<std::string> boards;
    auto number = [](const std::string& option, const std::string& value) {
        int64_t n;
        // Negative or unparsable values are refused here with the option's name in the message.
        if (!simhost::parseNumber(value, 0, INT64_MAX, n))
            throw std::invalid_argument("bad number for " + option + ": '" + value + "'");
        return n;
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& option = args[i];
        // Every option takes a value, so a last option with nothing after it is a usage error.
        if (i + 1 >= args.size())
            throw std::invalid_argument(usage);
        const std::string& value = args[++i];
        if (option == "--socket")
            socketPath = value;
        else if (option == "--board")
            boards.push_back(value);
        else if (option == "--config")
            simhost::loadConfigFile(value, options);
        else if (option == "--state-dir")
            options.stateDir = value;
        else if (option == "--erase-ms")
            options.eraseMs = static_cast<uint32_t>(number(option, value));
        else if (option == "--link-rate")
            options.linkRate = static_cast<uint64_t>(number(option, value));
        else
            throw std::invalid_argument(usage);
    }
    // Boards from the command line go after any from --config, whatever order the options came in.
    options.boards.insert(options.boards.end(), boards.begin(), boards.end());
    // The list is never left empty: one board with an empty name is added.
    if (options.boards.empty())
        options.boards.push_back("");

    // Signals are taken by sigtimedwait below, never by a handler on a random thread.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Threads created after this inherit the blocked mask, so SIGINT and SIGTERM stay pending for
    // sigtimedwait instead of ending the process.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // Writes to a closed socket then fail with EPIPE rather than killing the process.
    std::signal(SIGPIPE, SIG_IGN);

    simhost::Server server(socketPath, options);
    server.start();
    std::cout << "simhost: serving on " << socketPath << std::endl;
    // With a 100 ms slice, stopRequested is checked about ten times a second, while a signal still
    // ends the wait at once.
    const timespec slice{0, 100 * 1000 * 1000};
    while (!server.stopRequested()) {
        // sigtimedwait returns -1 on timeout, so only a delivered signal breaks the loop.
        if (sigtimedwait(&signals, nullptr, &slice) > 0)
            break;
    }
    server.stop();
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string socketPath = simhost::wire::defaultSocketPath();
    // Only a leading --socket is taken here; serve reads its own later --socket.
    if (args.size() >= 2 && args[0] == "--socket") {
        socketPath = args[1];
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.empty()) {
        std::cerr << usage;
        return 2;
    }
    try {
        if (args[0] == "serve") {
            return serve(socketPath, std::vector<std::string>(args.begin() + 1, args.end()));
        }
        simhost::wire::Client client(socketPath);
        std::string line;
        // Words are joined with single spaces into one control line, e.g. "hold X on".
        for (const std::string& word : args)
            line += (line.empty() ? "" : " ") + word;
        std::string reply = client.control(line);
        std::cout << reply;
        // A newline is added only when the reply lacks one, so output always ends a line.
        if (!reply.empty() && reply.back() != '\n')
            std::cout << "\n";
        return 0;
    } catch (const simhost::wire::NotRunning&) {
        return fail("no simulated host is running at " + socketPath, 2);
    } catch (const std::exception& e) {
        return fail(e.what(), 1);
    }
}

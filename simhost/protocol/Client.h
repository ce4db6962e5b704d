// A minimal blocking client of the wire protocol, for the command-line tool and tests.
// (The platform stand-in has its own, tuned for bulk data.)
#pragma once

#include "Wire.h"

#include <chrono>
#include <stdexcept>
#include <string>
#include <sys/types.h>

namespace simhost::wire {

// Owns one file descriptor; closes it when it goes.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : value(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : value(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return value; }
    explicit operator bool() const { return value >= 0; }
    int release();
    void reset(int fd = -1);

private:
    int value = -1;
};

// Nothing listens at the path (no file, or a stale socket).
class NotRunning : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A host listens but may not be used: its socket is closed to us, or it runs as another user
// (other than root).
class Refused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The host did not take the connection within the wait (its queue of new clients stays full).
class Stalled : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Connects a stream socket to the host at the path, waiting at most `wait`; throws NotRunning,
// Refused or Stalled.
UniqueFd connectTo(const std::string& socketPath, std::chrono::milliseconds wait = std::chrono::seconds(10));

// Whether the other end of a connected socket runs as root or as this process's user (the only
// peers trusted with each other's data); `uid`, when given, receives the peer's user.
bool peerIsOwnUserOrRoot(int fd, uid_t* uid = nullptr);

// Sends every byte (MSG_NOSIGNAL); false when the peer is gone.
bool sendAll(int fd, const void* data, std::size_t size);
// Receives exactly size bytes; false on end of stream or error.
bool recvAll(int fd, void* data, std::size_t size);

struct Answer {
    uint32_t code = 0;
    std::string payload;
};

class Client {
public:
    explicit Client(const std::string& socketPath) : fd(connectTo(socketPath)) {}

    // One request and its answer; throws std::runtime_error when the connection breaks.
    Answer call(Op op, const std::string& payload = {});
    // Sends a frame with any code, for tests that speak garbage.
    void sendFrame(uint32_t code, const std::string& payload);
    Answer receive();

    // Runs a control command; throws std::runtime_error with the host's message when refused.
    std::string control(const std::string& commandLine);

    int handle() const { return fd.get(); }
    void close() { fd.reset(); }
    // Ends the stream and waits (at most grace) until the host has released what this connection
    // held and ended its side too, then closes.
    void closeAndWait(std::chrono::milliseconds grace);

private:
    UniqueFd fd;
};

}  // namespace simhost::wire

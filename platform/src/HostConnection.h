// One connection to the simulated host: requests out, answers in, one exchange at a time.
#pragma once

#include "ApiCall.h"

#include "Wire.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

namespace winplatform {

// When a caller stops waiting for an answer; `forever` for a pipe whose timeout is 0.
class Deadline {
public:
    static Deadline forever() { return Deadline(); }
    static Deadline after(std::chrono::milliseconds wait)
    {
        Deadline deadline;
        deadline.bounded = true;
        deadline.at = std::chrono::steady_clock::now() + wait;
        return deadline;
    }
    // Milliseconds left: -1 without a bound, 0 once passed.
    int waitMilliseconds() const;

private:
    Deadline() = default;
    bool bounded = false;
    std::chrono::steady_clock::time_point at;
};

// Calls that do not run under a pipe timeout wait this long: the default control pipe's 5 s plus
// the grace that every wait gets.
constexpr std::chrono::milliseconds answerGrace{5000};
constexpr std::chrono::milliseconds defaultAnswerWait{5000 + 5000};

class HostConnection {
public:
    // Connects to the host at the path that the environment names now; nullptr when none listens.
    // A host that may not be used (its socket is closed to us, or it is another user's) fails
    // with ERROR_ACCESS_DENIED, one that takes no connections within the grace with
    // ERROR_SEM_TIMEOUT.
    static std::unique_ptr<HostConnection> connect();

    // Takes ownership of a connected stream socket.
    explicit HostConnection(int fd);
    ~HostConnection();
    HostConnection(const HostConnection&) = delete;
    HostConnection& operator=(const HostConnection&) = delete;

    struct Answer {
        DWORD code;
        std::string payload;
    };

    // Sends `fields` followed by `bulk` (not copied) as one request and waits for the answer;
    // ERROR_INVALID_PARAMETER, the connection intact, when they exceed what one message carries.
    Answer exchange(simhost::wire::Op op, const std::string& fields, const void* bulk,
                    std::size_t bulkSize, Deadline deadline);

    // As exchange, for answers of the form u32 count + count raw bytes: the bytes land in `into`
    // (at most `capacity`); gives the code and the count (0 when the answer has none).
    struct BulkAnswer {
        DWORD code;
        uint32_t count;
    };
    BulkAnswer exchangeInto(simhost::wire::Op op, const std::string& fields, void* into,
                            std::size_t capacity, Deadline deadline);

    // A request without bulk data whose failure carries nothing: the host's error is thrown.
    std::string request(simhost::wire::Op op, const std::string& fields,
                        Deadline deadline = Deadline::after(defaultAnswerWait));

    // Ends the connection once the host has released what it held, so that a board closed here
    // can be opened again at once; every later exchange fails with ERROR_DEVICE_NOT_CONNECTED.
    void close() noexcept;

private:
    void send(const simhost::wire::Frame& header, const std::string& fields, const void* bulk,
              std::size_t bulkSize, Deadline deadline);
    void receive(void* into, std::size_t size, Deadline deadline);
    simhost::wire::Frame receiveHeader(Deadline deadline);
    [[noreturn]] void fail(DWORD error);
    void shutdown() noexcept;
    // Bounds the blocking socket calls of `option` by what is left of the deadline; false once
    // it has passed.
    bool setTimeout(int option, const Deadline& deadline) noexcept;

    const int fd;
    std::atomic<bool> broken{false};
    std::timed_mutex exchangeMutex;  // guards the socket's stream: one request/answer pair at a time
};

}  // namespace winplatform

#include "HostConnection.h"

#include "Client.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

namespace winplatform {

using simhost::wire::Frame;
using simhost::wire::Op;

int Deadline::waitMilliseconds() const
{
    if (!bounded)
        return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        at - std::chrono::steady_clock::now());
    // Round up so that a wait never ends before the deadline.
    return left.count() <= 0 ? 0 : static_cast<int>(left.count()) + 1;
}

std::unique_ptr<HostConnection> HostConnection::connect()
{
    simhost::wire::UniqueFd fd;
    try {
        fd = simhost::wire::connectTo(simhost::wire::defaultSocketPath(), answerGrace);
    } catch (const simhost::wire::NotRunning&) {
        return nullptr;
    } catch (const simhost::wire::Refused&) {
        throw Win32Error(ERROR_ACCESS_DENIED);
    } catch (const simhost::wire::Stalled&) {
        throw Win32Error(ERROR_SEM_TIMEOUT);
    }
    // Room for a whole write of the largest transfer size in flight, so that the host drains it
    // in a few large reads (the system caps the value at its own maximum).
    int sendBuffer = 4 << 20;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    return std::make_unique<HostConnection>(fd.release());
}

HostConnection::HostConnection(int fd) : fd(fd) {}

HostConnection::~HostConnection()
{
    ::close(fd);
}

void HostConnection::shutdown() noexcept
{
    broken = true;
    ::shutdown(fd, SHUT_RDWR);
}

void HostConnection::close() noexcept
{
    broken = true;
    // The host answers the end of our stream by releasing the board and then ending its side. A
    // call still running on another thread is answered at that point too; if it is not, it is cut
    // off below.
    ::shutdown(fd, SHUT_WR);
    std::unique_lock<std::timed_mutex> lock(exchangeMutex, std::defer_lock);
    if (lock.try_lock_for(answerGrace)) {
        Deadline deadline = Deadline::after(answerGrace);
        char discard[512];
        while (setTimeout(SO_RCVTIMEO, deadline) && ::recv(fd, discard, sizeof discard, 0) > 0) {
        }
    }
    shutdown();
}

void HostConnection::fail(DWORD error)
{
    // The stream is out of step once an exchange is cut short; nothing later can use it.
    shutdown();
    throw Win32Error(error);
}

bool HostConnection::setTimeout(int option, const Deadline& deadline) noexcept
{
    int milliseconds = deadline.waitMilliseconds();
    if (milliseconds == 0)
        return false;
    // A zero timeval blocks without a bound.
    timeval wait{};
    if (milliseconds > 0) {
        wait.tv_sec = milliseconds / 1000;
        wait.tv_usec = (milliseconds % 1000) * 1000;
    }
    return ::setsockopt(fd, SOL_SOCKET, option, &wait, sizeof wait) == 0;
}

// Blocking calls under a socket timeout rather than poll() and non-blocking ones: a large
// transfer then costs the kernel's own loop, not a wake-up per socket buffer.
void HostConnection::send(const Frame& header, const std::string& fields, const void* bulk,
                          std::size_t bulkSize, Deadline deadline)
{
    iovec parts[3] = {{const_cast<Frame*>(&header), sizeof header},
                      {const_cast<char*>(fields.data()), fields.size()},
                      {const_cast<void*>(bulk), bulkSize}};
    iovec* part = parts;
    std::size_t partsLeft = bulkSize ? 3 : 2;
    while (partsLeft > 0) {
        if (!setTimeout(SO_SNDTIMEO, deadline))
            fail(ERROR_SEM_TIMEOUT);
        msghdr message{};
        message.msg_iov = part;
        message.msg_iovlen = partsLeft;
        ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
                fail(ERROR_DEVICE_NOT_CONNECTED);
            continue;
        }
        auto left = static_cast<std::size_t>(sent);
        while (partsLeft > 0 && left >= part->iov_len) {
            left -= part->iov_len;
            ++part;
            --partsLeft;
        }
        if (partsLeft > 0) {
            part->iov_base = static_cast<char*>(part->iov_base) + left;
            part->iov_len -= left;
        }
    }
}

void HostConnection::receive(void* into, std::size_t size, Deadline deadline)
{
    auto* at = static_cast<char*>(into);
    while (size > 0) {
        if (!setTimeout(SO_RCVTIMEO, deadline))
            fail(ERROR_SEM_TIMEOUT);
        ssize_t got = ::recv(fd, at, size, MSG_WAITALL);
        if (got > 0) {
            at += got;
            size -= static_cast<std::size_t>(got);
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
            fail(ERROR_DEVICE_NOT_CONNECTED);
        }
    }
}

Frame HostConnection::receiveHeader(Deadline deadline)
{
    Frame header;
    receive(&header, sizeof header, deadline);
    if (header.length > simhost::wire::maxPayload)
        fail(ERROR_GEN_FAILURE);
    return header;
}

HostConnection::Answer HostConnection::exchange(Op op, const std::string& fields, const void* bulk,
                                                std::size_t bulkSize, Deadline deadline)
{
    // Counted in 64 bits: a length that does not fit one message is refused, never wrapped.
    require(uint64_t{fields.size()} + bulkSize <= simhost::wire::maxPayload, ERROR_INVALID_PARAMETER);
    std::lock_guard<std::timed_mutex> lock(exchangeMutex);
    if (broken)
        throw Win32Error(ERROR_DEVICE_NOT_CONNECTED);
    send(Frame{static_cast<uint32_t>(fields.size() + bulkSize), static_cast<uint32_t>(op)}, fields,
         bulk, bulkSize, deadline);
    Frame header = receiveHeader(deadline);
    Answer answer{header.code, std::string(header.length, '\0')};
    receive(answer.payload.data(), answer.payload.size(), deadline);
    return answer;
}

HostConnection::BulkAnswer HostConnection::exchangeInto(Op op, const std::string& fields,
                                                        void* into, std::size_t capacity,
                                                        Deadline deadline)
{
    std::lock_guard<std::timed_mutex> lock(exchangeMutex);
    if (broken)
        throw Win32Error(ERROR_DEVICE_NOT_CONNECTED);
    send(Frame{static_cast<uint32_t>(fields.size()), static_cast<uint32_t>(op)}, fields, nullptr, 0,
         deadline);
    Frame header = receiveHeader(deadline);
    BulkAnswer answer{header.code, 0};
    if (header.length == 0)
        return answer;
    if (header.length < sizeof answer.count)
        fail(ERROR_GEN_FAILURE);
    receive(&answer.count, sizeof answer.count, deadline);
    if (answer.count != header.length - sizeof answer.count || answer.count > capacity)
        fail(ERROR_GEN_FAILURE);
    receive(into, answer.count, deadline);
    return answer;
}

std::string HostConnection::request(Op op, const std::string& fields, Deadline deadline)
{
    Answer answer = exchange(op, fields, nullptr, 0, deadline);
    if (answer.code != ERROR_SUCCESS)
        throw Win32Error(answer.code);
    return std::move(answer.payload);
}

}  // namespace winplatform

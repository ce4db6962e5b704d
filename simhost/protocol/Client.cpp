/*
 * Implements the blocking client side of the wire protocol over a Unix stream socket. connectTo
 * connects without blocking up to a deadline, turns connect errors into NotRunning, Refused or
 * Stalled, restores blocking mode and checks the peer's user. Client sends each request as a
 * length-and-code frame followed by the payload and reads the answer the same way; call pairs one
 * sendFrame with one receive, so requests and answers alternate on a connection. UniqueFd owns the
 * descriptor and closes it on reset or destruction.
 */
#include "Client.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <thread>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace simhost::wire {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept
{
    if (this != &other)
        reset(other.release());
    return *this;
}

int UniqueFd::release()
{
    int fd = value;
    value = -1;
    return fd;
}

void UniqueFd::reset(int fd)
{
    if (value >= 0)
        ::close(value);
    value = fd;
}

UniqueFd connectTo(const std::string& socketPath, std::chrono::milliseconds wait)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address was zeroed and the length check leaves room at the end, so the copied path stays
    // NUL-terminated.
    if (socketPath.size() >= sizeof(address.sun_path))
        throw NotRunning("socket path too long: " + socketPath);
    socketPath.copy(address.sun_path, socketPath.size());
    // Non-blocking, so that a host whose queue of new clients is full cannot hold us forever.
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd)
        throw std::runtime_error("socket() failed");
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // EAGAIN here means the host's queue of new clients is full; it is retried every 10 ms until
    // the deadline, then reported as Stalled, and any error other than EINTR, EAGAIN, EACCES or
    // EPERM counts as NotRunning.
    while (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        if (errno == EAGAIN)
            throw Stalled("the simulated host at " + socketPath + " takes no connections");
        if (errno == EACCES || errno == EPERM)
            throw Refused("the simulated host at " + socketPath + " may not be used: " + std::strerror(errno));
        throw NotRunning("no simulated host is running at " + socketPath);
    }
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    // Whoever took the socket's name first must be us (or root, who can read our data anyway):
    // another user's host would see everything we send it.
    uid_t peer = 0;
    if (!peerIsOwnUserOrRoot(fd.get(), &peer))
        throw Refused("the simulated host at " + socketPath + " runs as another user (uid " +
                      std::to_string(peer) + ")");
    return fd;
}

bool peerIsOwnUserOrRoot(int fd, uid_t* uid)
{
    ucred peer{};
    socklen_t size = sizeof(peer);
    // If getsockopt fails, peer stays zeroed and uid receives 0, but the result is false because
    // the peer is unknown.
    const bool known = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0;
    if (uid)
        *uid = peer.uid;
    return known && (peer.uid == 0 || peer.uid == ::geteuid());
}

bool sendAll(int fd, const void* data, std::size_t size)
{
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        // MSG_NOSIGNAL turns writing to a closed peer into an error return instead of SIGPIPE; a
        // zero or negative count ends with false.
        ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool recvAll(int fd, void* data, std::size_t size)
{
    char* p = static_cast<char*>(data);
    while (size > 0) {
        ssize_t n = ::recv(fd, p, size, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void Client::sendFrame(uint32_t code, const std::string& payload)
{
    Writer message;
    // Each frame is the payload length, then the code, then the payload bytes.
    message.u32(static_cast<uint32_t>(payload.size())).u32(code);
    message.bytes += payload;
    if (!sendAll(fd.get(), message.bytes.data(), message.bytes.size()))
        throw std::runtime_error("connection to the simulated host broken");
}

Answer Client::receive()
{
    Frame frame{};
    // A header length above maxPayload counts as a broken connection, so no buffer of that size is
    // allocated.
    if (!recvAll(fd.get(), &frame, sizeof(frame)) || frame.length > maxPayload)
        throw std::runtime_error("connection to the simulated host broken");
    Answer answer;
    answer.code = frame.code;
    answer.payload.resize(frame.length);
    if (!recvAll(fd.get(), answer.payload.data(), frame.length))
        throw std::runtime_error("connection to the simulated host broken");
    return answer;
}

Answer Client::call(Op op, const std::string& payload)
{
    sendFrame(static_cast<uint32_t>(op), payload);
    return receive();
}

void Client::closeAndWait(std::chrono::milliseconds grace)
{
    if (!fd)
        return;
    ::shutdown(fd.get(), SHUT_WR);
    // The grace splits into seconds and microseconds, for example 1500 ms into {1, 500000}, so no
    // single recv blocks past it.
    timeval timeout{static_cast<time_t>(grace.count() / 1000), static_cast<suseconds_t>(grace.count() % 1000 * 1000)};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    const auto end = std::chrono::steady_clock::now() + grace;
    char discard[512];
    // Discards what the host still sends until it closes its side (recv returns 0), an error or
    // timeout, or the deadline.
    while (std::chrono::steady_clock::now() < end && ::recv(fd.get(), discard, sizeof discard, 0) > 0) {
    }
    fd.reset();
}

std::string Client::control(const std::string& commandLine)
{
    Answer answer = call(Op::Control, Writer().str(commandLine).bytes);
    std::string text = Reader(answer.payload).str();
    // A non-zero code means the command was refused, and the payload's string is then the host's
    // message.
    if (answer.code != 0)
        throw std::runtime_error(text);
    return text;
}

}  // namespace simhost::wire

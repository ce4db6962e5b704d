#include "Client.h"

#include <cerrno>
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

UniqueFd connectTo(const std::string& socketPath)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof(address.sun_path))
        throw NotRunning("socket path too long: " + socketPath);
    socketPath.copy(address.sun_path, socketPath.size());
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
        throw std::runtime_error("socket() failed");
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
        throw NotRunning("no simulated host is running at " + socketPath);
    return fd;
}

bool sendAll(int fd, const void* data, std::size_t size)
{
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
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
    message.u32(static_cast<uint32_t>(payload.size())).u32(code);
    message.bytes += payload;
    if (!sendAll(fd.get(), message.bytes.data(), message.bytes.size()))
        throw std::runtime_error("connection to the simulated host broken");
}

Answer Client::receive()
{
    Frame frame{};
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
    timeval timeout{static_cast<time_t>(grace.count() / 1000), static_cast<suseconds_t>(grace.count() % 1000 * 1000)};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    const auto end = std::chrono::steady_clock::now() + grace;
    char discard[512];
    while (std::chrono::steady_clock::now() < end && ::recv(fd.get(), discard, sizeof discard, 0) > 0) {
    }
    fd.reset();
}

std::string Client::control(const std::string& commandLine)
{
    Answer answer = call(Op::Control, Writer().str(commandLine).bytes);
    std::string text = Reader(answer.payload).str();
    if (answer.code != 0)
        throw std::runtime_error(text);
    return text;
}

}  // namespace simhost::wire

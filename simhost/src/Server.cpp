/*
 * Serves the simulated host over a Unix stream socket. start() checks and binds the path, then an
 * accept thread gives each client a thread that runs serve(). serve() reads framed requests into a
 * MessageBuffer, hands them to a Session and writes each reply with scatter-gather sends. The
 * accept loop joins finished client threads as it goes, and clients beyond the limit get an error
 * reply, then linger in a bounded queue. Control commands, from the wire or from control(), pass
 * through runControl, which handles "stop" itself, gives service commands to the ServiceManager
 * and the rest to the Host. requestStop() shuts sockets and wakes waiters; stop() then joins
 * threads, ends service processes, removes the socket and saves the host state.
 */
#include "Server.h"

#include "Session.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace simhost {

namespace {

// Polls with a zero timeout, so it never blocks. POLLRDHUP reports a peer that has closed its side
// even while its sent bytes are unread, which lets a long session wait give up on a client that
// left.
bool peerGone(int fd)
{
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// A message's payload, grown only as its bytes arrive (a header alone buys no memory) and never
// zero-filled. Large buffers are let go after their message, so an idle client holds little.
class MessageBuffer {
public:
    // Receives length bytes; false when the peer is gone first.
    bool receive(int fd, uint32_t length)
    {
        // Only size restarts per message; the capacity and block kept from an earlier message are
        // reused.
        size = 0;
        while (size < length) {
            // Capacity doubles from a 64 KiB start but never passes the message length. For a 200
            // KiB payload it goes 64 KiB, then 128 KiB, then 200 KiB, so a header claiming a huge
            // length costs memory only as bytes really arrive.
            if (size == capacity)
                grow(std::min<std::size_t>(length, std::max<std::size_t>(2 * capacity, 64 << 10)));
            // Asks for no more than the room left in the current block, so a short read just loops
            // and grows when the block fills.
            ssize_t got = ::recv(fd, bytes.get() + size, capacity - size, 0);
            if (got < 0 && errno == EINTR)
                continue;
            // Zero is an orderly close before the payload was complete; a negative result other
            // than EINTR is an error. Either way the message is abandoned.
            if (got <= 0)
                return false;
            size += static_cast<std::size_t>(got);
        }
        return true;
    }
    const char* data() const { return bytes.get(); }
    std::size_t length() const { return size; }
    void trim()
    {
        // Blocks up to keptCapacity (4 MiB) stay for the next message; a larger one is freed and
        // the next message grows a new block from nothing.
        if (capacity > keptCapacity) {
            bytes.reset();
            capacity = 0;
        }
    }

private:
    static constexpr std::size_t keptCapacity = 4 << 20;

    void grow(std::size_t wanted)
    {
        // realloc keeps the bytes received so far. On failure the old block stays owned by bytes,
        // and bad_alloc ends only this connection through serve's catch.
        char* grown = static_cast<char*>(std::realloc(bytes.get(), wanted));
        if (!grown)
            throw std::bad_alloc();
        // release() comes before reset(), because realloc has already freed or moved the old block
        // and reset() alone would free it a second time.
        bytes.release();
        bytes.reset(grown);
        capacity = wanted;
    }

    // Deleter that matches malloc/realloc, which delete would not.
    struct Free {
        void operator()(char* p) const { std::free(p); }
    };
    std::unique_ptr<char, Free> bytes;
    std::size_t capacity = 0;
    std::size_t size = 0;
};

// Sends every iovec in order, at most IOV_MAX per sendmsg, and rewrites the vector in place to
// resume after partial sends. MSG_NOSIGNAL turns a vanished peer into an error return instead of
// SIGPIPE.
bool sendParts(int fd, std::vector<iovec>& parts)
{
    iovec* part = parts.data();
    std::size_t count = parts.size();
    while (count > 0) {
        msghdr message{};
        message.msg_iov = part;
        message.msg_iovlen = std::min<std::size_t>(count, IOV_MAX);
        ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0)
            return false;
        auto left = static_cast<std::size_t>(sent);
        // Skips the parts sent whole, then moves into the part sent in part. With parts of 16 and
        // 100 bytes and 50 sent, the first is skipped (left 34) and the second resumes 34 bytes in
        // with 66 to go.
        while (count > 0 && left >= part->iov_len) {
            left -= part->iov_len;
            ++part;
            --count;
        }
        if (count > 0) {
            part->iov_base = static_cast<char*>(part->iov_base) + left;
            part->iov_len -= left;
        }
    }
    return true;
}

// The frame's length counts the payload plus every bulk span, not the frame itself. Bulk spans go
// out from their own memory without copying, held by their keep pointers inside the Reply.
bool sendReply(int fd, const Session::Reply& reply)
{
    std::size_t length = reply.payload.size();
    for (const Span& span : reply.bulk)
        length += span.size;
    wire::Frame frame{static_cast<uint32_t>(length), reply.code};
    std::vector<iovec> parts{{&frame, sizeof(frame)},
                             {const_cast<char*>(reply.payload.data()), reply.payload.size()}};
    for (const Span& span : reply.bulk)
        parts.push_back({const_cast<uint8_t*>(span.data), span.size});
    return sendParts(fd, parts);
}

}  // namespace

// Members are built in declaration order, so the Host exists before the ServiceManager that is
// given a reference to it.
Server::Server(std::string socketPath, const HostOptions& options)
    : path(std::move(socketPath)), hostModel(std::make_unique<Host>(options)),
      serviceManager(std::make_unique<ServiceManager>(*hostModel, path, options))
{
}

Server::~Server()
{
    stop();
}

void Server::start()
{
    namespace fs = std::filesystem;
    // Only a folder that this call creates is narrowed to owner-only; an existing parent keeps its
    // permissions.
    fs::path parent = fs::path(path).parent_path();
    if (!parent.empty() && !fs::exists(parent)) {
        fs::create_directories(parent);
        fs::permissions(parent, fs::perms::owner_all);
    }
    // lstat examines a symlink at the path itself rather than its target, so a link is refused as
    // not being a socket.
    if (struct stat existing {}; ::lstat(path.c_str(), &existing) == 0) {
        if (existing.st_uid != ::geteuid())
            throw std::runtime_error(path + " belongs to another user (uid " + std::to_string(existing.st_uid) + ")");
        if (!S_ISSOCK(existing.st_mode))
            throw std::runtime_error(path + " exists and is not a socket");
        // A successful connect means a live host answers, and the runtime_error thrown next is not
        // caught here. Only wire::NotRunning lets the old socket file be removed.
        try {
            wire::connectTo(path);
            throw std::runtime_error("another simulated host is running at " + path);
        } catch (const wire::NotRunning&) {
            fs::remove(path);  // stale socket of a host that died
        }
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must also hold the terminating zero, which the zeroed address supplies after the
    // copy.
    if (path.size() >= sizeof(address.sun_path))
        throw std::runtime_error("socket path too long: " + path);
    path.copy(address.sun_path, path.size());
    wire::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
        throw std::runtime_error("cannot bind " + path);
    // Restricted to the owner before listen, so no other user can connect in between. On failure
    // the bound file is unlinked so a retry does not meet a stale socket.
    if (::chmod(path.c_str(), S_IRUSR | S_IWUSR) != 0 || ::listen(fd.get(), 64) != 0) {
        ::unlink(path.c_str());
        throw std::runtime_error("cannot listen on " + path);
    }
    listener = std::move(fd);
    // Set before the thread starts, so stop() knows to join it.
    started = true;
    acceptor = std::thread([this] { acceptLoop(); });
}

void Server::acceptLoop()
{
    while (!stopping) {
        wire::UniqueFd fd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!fd) {
            // EINTR, ECONNABORTED and descriptor exhaustion are passing conditions; any other
            // error, or a stop (shutting the listener makes accept fail), ends the loop.
            if (stopping || (errno != EINTR && errno != ECONNABORTED && errno != EMFILE && errno != ENFILE))
                return;
            // A short sleep while out of descriptors keeps the loop from spinning until some are
            // closed.
            if (errno == EMFILE || errno == ENFILE)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        // Reaps before the count check and before taking connectionsMutex, which reaping takes
        // itself. This way clients that have already left do not hold slots.
        reapFinishedConnections();
        std::lock_guard lock(connectionsMutex);
        // Checked again under the lock that requestStop() uses to shut connections. A connection
        // added after that pass would otherwise never be shut.
        if (stopping)
            return;
        if (connections.size() >= maxConnections) {
            refuse(std::move(fd), win32::errorReqNotAccep,
                   "the simulated host serves at most " + std::to_string(maxConnections) + " connections at once");
            continue;
        }
        // Room for a whole large transfer, so neither side waits on the other mid-message.
        const int bufferBytes = 4 << 20;
        ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof(bufferBytes));
        ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof(bufferBytes));
        try {
            // The Connection lives on the heap and is listed before its thread starts, so the
            // reference the thread captures stays valid until stop() or reaping joins it.
            auto connection = std::make_unique<Connection>();
            Connection& c = *connection;
            c.fd = std::move(fd);
            connections.push_back(std::move(connection));
            try {
                c.thread = std::thread([this, &c] { serve(c); });
            } catch (const std::system_error&) {
                // pop_back removes this very entry because connectionsMutex is still held, so no
                // other entry can have been added since.
                refuse(std::move(c.fd), win32::errorNotEnoughMemory, "the simulated host cannot start another thread");
                connections.pop_back();
            }
        } catch (const std::bad_alloc&) {
            // The connection closes unserved; the host goes on.
        }
    }
}

// Sends the code with the message as a wire string payload, then closes only the writing side.
void Server::refuse(wire::UniqueFd fd, uint32_t code, const std::string& message)
{
    Session::Reply reply;
    reply.code = code;
    reply.payload = wire::Writer().str(message).bytes;
    sendReply(fd.get(), reply);
    // Kept open a while, so that the client's first request still goes out and it reads this
    // answer rather than a broken pipe.
    ::shutdown(fd.get(), SHUT_WR);
    // No more than maxLingering refused sockets are kept open; the 17th refusal closes the oldest.
    refused.push_back(std::move(fd));
    if (refused.size() > maxLingering)
        refused.pop_front();
}

void Server::reapFinishedConnections()
{
    std::list<std::unique_ptr<Connection>> finished;
    {
        std::lock_guard lock(connectionsMutex);
        // splice moves list nodes without copying, so each Connection keeps its address while its
        // thread is joined.
        for (auto it = connections.begin(); it != connections.end();) {
            auto next = std::next(it);
            if ((*it)->finished)
                finished.splice(finished.end(), connections, it);
            it = next;
        }
    }
    // Joined without the lock: a finishing thread may still take it (a wire stop calls requestStop).
    for (const auto& connection : finished)
        connection->thread.join();
}

void Server::serve(Connection& connection)
{
    const int fd = connection.fd.get();
    bool stopAfterwards = false;
    try {
        // Root and the user who runs the host have the administrator's rights over it.
        const bool privileged = wire::peerIsOwnUserOrRoot(fd);
        // Long waits inside the session poll this, ending when the host stops or this client hangs
        // up.
        const Cancelled cancelled = [this, fd] { return stopping.load() || peerGone(fd); };
        Session session(*hostModel, *serviceManager, privileged, cancelled,
                        [this, privileged, cancelled](const std::string& line, bool& stopServer) {
                            return runControl(line, stopServer, privileged, cancelled);
                        });
        MessageBuffer payload;
        while (true) {
            wire::Frame frame{};
            // A length above wire::maxPayload ends the connection before any payload memory is
            // taken.
            if (!wire::recvAll(fd, &frame, sizeof(frame)) || frame.length > wire::maxPayload ||
                !payload.receive(fd, frame.length))
                break;
            Session::Reply reply = session.handle(frame.code, payload.data(), payload.length());
            // Trimmed after handling, so a large request's buffer is not held while the client is
            // idle.
            payload.trim();
            if (reply.closeConnection || !sendReply(fd, reply))
                break;
            // The reply to "stop" is sent before the stop begins, so the client hears it;
            // requestStop() runs only after this connection is marked finished.
            if (reply.stopServer) {
                stopAfterwards = true;
                break;
            }
        }
    } catch (const std::exception&) {
        // Out of memory for this client's message: only its connection ends.
    }  // the session releases its board before the client can see the end of the stream
    ::shutdown(fd, SHUT_RDWR);
    // Set last, so a thread seen as finished has nothing left but to return, and the join in
    // reapFinishedConnections waits only briefly.
    connection.finished = true;
    if (stopAfterwards)
        requestStop();
}

std::string Server::runControl(const std::string& commandLine, bool& stopServer, bool privileged,
                               const Cancelled& cancelled)
{
    // Only the first word is read here; other commands receive the whole line.
    std::istringstream words(commandLine);
    std::string first, extra;
    words >> first;
    if (first == "stop") {
        if (words >> extra)
            throw std::invalid_argument("stop: usage: stop");
        stopServer = true;
        return "";
    }
    if (first == "services" || first == "service")
        return serviceManager->control(commandLine, privileged, cancelled);
    return hostModel->control(commandLine);
}

std::string Server::control(const std::string& commandLine)
{
    bool stopServer = false;
    // In-process callers have administrator rights and no cancellation.
    std::string reply = runControl(commandLine, stopServer, true, nullptr);
    if (stopServer)
        requestStop();
    return reply;
}

void Server::requestStop()
{
    // Refuses new clients before anybody hears that the host is stopping, and wakes accept().
    if (listener)
        ::shutdown(listener.get(), SHUT_RDWR);
    // The services hear of the shutdown while their connections still stand.
    serviceManager->shutdown();
    {
        // stopping is set under stopMutex so a waiter between its predicate check and its wait
        // cannot miss the notification.
        std::lock_guard lock(stopMutex);
        stopping = true;
    }
    stopSignal.notify_all();
    // Shutting each connection's socket makes serve's blocked reads return, so the threads end.
    // The descriptors stay open until their Connection is destroyed after its join.
    std::lock_guard lock(connectionsMutex);
    for (const auto& connection : connections)
        ::shutdown(connection->fd.get(), SHUT_RDWR);
}

bool Server::waitForStopRequest(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(stopMutex);
    // True once a stop was requested, false when the timeout passed first.
    return stopSignal.wait_for(lock, timeout, [this] { return stopping.load(); });
}

void Server::stop()
{
    // started makes a second call, including the one from the destructor, return at once.
    if (!started)
        return;
    started = false;
    requestStop();
    // The acceptor is joined first, so no connection can join the list after it is swapped out.
    acceptor.join();
    std::list<std::unique_ptr<Connection>> ending;
    {
        std::lock_guard lock(connectionsMutex);
        ending.swap(connections);
    }
    for (const auto& connection : ending)
        connection->thread.join();
    ending.clear();
    // Service processes are ended only after every connection thread has been joined; the socket
    // is then removed and the boards' state saved last.
    serviceManager->endProcesses();
    listener.reset();
    ::unlink(path.c_str());
    hostModel->saveState();
}

}  // namespace simhost

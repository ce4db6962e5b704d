// The stand-in against hosts it cannot trust: one that stops answering, one that takes no
// connections, one that claims more bytes than were asked for, one run by another user.
#include <setupapi.h>
#include <winusb.h>

#include "Client.h"
#include "Server.h"
#include "Wire.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace {

using simhost::wire::Frame;
using simhost::wire::Op;

// Answers a request with this payload (code 0), or never.
using Answering = std::function<std::optional<std::string>(Op op, const std::string& payload)>;

// A host that accepts one connection and answers as it is told.
class FakeHost {
public:
    explicit FakeHost(Answering answering) : answering(std::move(answering))
    {
        char dir[] = "/tmp/orvex-deadline-XXXXXX";
        folder = ::mkdtemp(dir);
        path = folder + "/host.sock";
        listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path.c_str());
        EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listener, 1), 0);
        setenv("ORVEX_SIMHOST", path.c_str(), 1);
        server = std::thread([this] { serve(); });
    }

    ~FakeHost()
    {
        ::shutdown(listener, SHUT_RDWR);
        server.join();
        ::close(listener);
        ::unlink(path.c_str());
        ::rmdir(folder.c_str());
        unsetenv("ORVEX_SIMHOST");
    }

private:
    void serve()
    {
        int client = ::accept(listener, nullptr, nullptr);
        if (client < 0)
            return;
        Frame request;
        while (simhost::wire::recvAll(client, &request, sizeof request)) {
            std::string payload(request.length, '\0');
            if (!simhost::wire::recvAll(client, payload.data(), payload.size()))
                break;
            std::optional<std::string> answer = answering(static_cast<Op>(request.code), payload);
            if (!answer)
                continue;
            Frame header{static_cast<uint32_t>(answer->size()), 0};
            ::send(client, &header, sizeof header, MSG_NOSIGNAL);
            ::send(client, answer->data(), answer->size(), MSG_NOSIGNAL);
        }
        ::close(client);
    }

    Answering answering;
    std::string folder, path;
    int listener = -1;
    std::thread server;
};

// Says yes to everything and never answers a ReadPipe.
std::optional<std::string> silentOnReads(Op op, const std::string& payload)
{
    if (op == Op::ReadPipe)
        return std::nullopt;
    return op == Op::WritePipe ? simhost::wire::Writer().u32(static_cast<uint32_t>(payload.size() - 5)).bytes
                               : std::string();
}

// Claims one byte more than every transfer asked for.
std::optional<std::string> claimingMore(Op op, const std::string& payload)
{
    if (op == Op::WritePipe)
        return simhost::wire::Writer().u32(static_cast<uint32_t>(payload.size() - 5 + 1)).bytes;
    if (op == Op::ControlTransfer)
        return simhost::wire::Writer().str("").u32(simhost::wire::Reader(payload.substr(6, 2)).u16() + 1).bytes;
    return std::string();
}

constexpr char fakePath[] = "\\\\?\\usb#fake";

HANDLE createFakeFile(const char* path = fakePath)
{
    return CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// With the stand-in pointed at the socket, both calls that open a connection to the host fail
// with `error`; CreateFileA asks for devicePath.
void expectOpeningCallsFail(const std::string& socket, const char* devicePath, DWORD error)
{
    ::setenv("ORVEX_SIMHOST", socket.c_str(), 1);
    EXPECT_EQ(createFakeFile(devicePath), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), error);
    GUID anyClass{};
    EXPECT_EQ(SetupDiGetClassDevsA(&anyClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), error);
    ::unsetenv("ORVEX_SIMHOST");
}

// The fake host's board, opened and initialized; usb stays null when that fails.
struct FakeBoard {
    HANDLE file = INVALID_HANDLE_VALUE;
    WINUSB_INTERFACE_HANDLE usb = nullptr;
};

FakeBoard openFakeBoard()
{
    FakeBoard board;
    board.file = createFakeFile();
    EXPECT_NE(board.file, INVALID_HANDLE_VALUE) << GetLastError();
    if (board.file != INVALID_HANDLE_VALUE)
        EXPECT_TRUE(WinUsb_Initialize(board.file, &board.usb));
    return board;
}

TEST(DeadlineTest, UnansweredReadFailsWithTimeoutAndBreaksTheConnection)
{
    FakeHost host(silentOnReads);
    auto [file, usb] = openFakeBoard();
    ASSERT_NE(usb, nullptr);
    ULONG timeout = 10;
    ASSERT_TRUE(WinUsb_SetPipePolicy(usb, 0x86, PIPE_TRANSFER_TIMEOUT, sizeof timeout, &timeout));

    UCHAR data[64];
    ULONG moved = 99;
    EXPECT_FALSE(WinUsb_ReadPipe(usb, 0x86, data, sizeof data, &moved, nullptr));
    EXPECT_EQ(GetLastError(), DWORD{ERROR_SEM_TIMEOUT});
    EXPECT_EQ(moved, 0u);
    // The answer may still come; the stream is no longer trusted.
    EXPECT_FALSE(WinUsb_WritePipe(usb, 0x02, data, sizeof data, &moved, nullptr));
    EXPECT_EQ(GetLastError(), DWORD{ERROR_DEVICE_NOT_CONNECTED});
    EXPECT_TRUE(WinUsb_Free(usb));
    EXPECT_TRUE(CloseHandle(file));
}

TEST(DeadlineTest, CountsLargerThanTheRequestAreErrors)
{
    FakeHost host(claimingMore);
    auto [file, usb] = openFakeBoard();
    ASSERT_NE(usb, nullptr);
    UCHAR data[64] = {};
    ULONG moved = 99;
    EXPECT_FALSE(WinUsb_WritePipe(usb, 0x02, data, sizeof data, &moved, nullptr));
    EXPECT_EQ(GetLastError(), DWORD{ERROR_GEN_FAILURE});
    EXPECT_EQ(moved, 0u);
    moved = 99;
    EXPECT_FALSE(WinUsb_ControlTransfer(usb, WINUSB_SETUP_PACKET{0x40, 7, 0x40, 0, 4}, data, 4, &moved, nullptr));
    EXPECT_EQ(GetLastError(), DWORD{ERROR_GEN_FAILURE});
    EXPECT_EQ(moved, 0u);
    EXPECT_TRUE(WinUsb_Free(usb));
    EXPECT_TRUE(CloseHandle(file));
}

// A host whose queue of new clients is full and that never takes one.
TEST(DeadlineTest, AHostThatTakesNoConnectionsEndsTheOpeningCallsAtTheirDeadline)
{
    char dir[] = "/tmp/orvex-stalled-XXXXXX";
    const std::string folder = ::mkdtemp(dir), path = folder + "/host.sock";
    simhost::wire::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener.get(), 0), 0);
    std::vector<simhost::wire::UniqueFd> queued;
    while (queued.size() < 64) {
        simhost::wire::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0));
        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            break;
        queued.push_back(std::move(fd));
    }
    ASSERT_EQ(errno, EAGAIN);
    // Both used to wait until the host woke up, here forever.
    expectOpeningCallsFail(path, fakePath, ERROR_SEM_TIMEOUT);
    ::unlink(path.c_str());
    ::rmdir(folder.c_str());
}

// The name of the host's socket taken first by another user, who runs a host there.
TEST(DeadlineTest, AHostOfAnotherUserIsRefusedNotTakenForAbsent)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "running a host as another user needs root";
    char dir[] = "/tmp/orvex-foreign-XXXXXX";
    const std::string folder = ::mkdtemp(dir), path = folder + "/host.sock";
    ::chmod(folder.c_str(), 0777);
    int ready[2], done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(done[1]);  // so that the test's end is seen
        char byte = 0;
        if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
            simhost::Server foreign(path, simhost::HostOptions{{""}});
            foreign.start();
            byte = 1;
            ssize_t ignored = ::write(ready[1], &byte, 1);
            ignored = ::read(done[0], &byte, 1);  // until the test is done
            (void)ignored;
            foreign.stop();
        }
        ::_exit(0);
    }
    char started = 0;
    ASSERT_EQ(::read(ready[0], &started, 1), 1);
    ASSERT_EQ(started, 1);
    expectOpeningCallsFail(path, "\\\\?\\usb#vid_2a9d&pid_7e41#OX7E41A0000001#{3b9fb65e-45c1-4431-8971-a8b652c4b818}",
                           ERROR_ACCESS_DENIED);
    ::close(done[1]);
    ::waitpid(child, nullptr, 0);
    for (int fd : {ready[0], ready[1], done[0]})
        ::close(fd);
    std::filesystem::remove_all(folder);
}

}  // namespace

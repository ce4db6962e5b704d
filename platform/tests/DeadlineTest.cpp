// The stand-in's own wait for an answer, against a host that stops answering.
#include <winusb.h>

#include "Client.h"
#include "Wire.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

using simhost::wire::Frame;
using simhost::wire::Op;

// A host that accepts one connection, says yes to everything and never answers a ReadPipe.
class SilentHost {
public:
    SilentHost()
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

    ~SilentHost()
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
            if (static_cast<Op>(request.code) == Op::ReadPipe)
                continue;
            std::string answer = static_cast<Op>(request.code) == Op::WritePipe
                                     ? simhost::wire::Writer().u32(request.length - 5).bytes
                                     : std::string();
            Frame header{static_cast<uint32_t>(answer.size()), 0};
            ::send(client, &header, sizeof header, MSG_NOSIGNAL);
            ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
        }
        ::close(client);
    }

    std::string folder, path;
    int listener = -1;
    std::thread server;
};

TEST(DeadlineTest, UnansweredReadFailsWithTimeoutAndBreaksTheConnection)
{
    SilentHost host;
    HANDLE file = CreateFileA("\\\\?\\usb#silent", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
    WINUSB_INTERFACE_HANDLE usb = nullptr;
    ASSERT_TRUE(WinUsb_Initialize(file, &usb));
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

}  // namespace

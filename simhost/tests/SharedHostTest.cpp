// A host that many programs share: what one client sends, leaves behind or holds must never cost
// another client its data or the host its memory.
#include "SimHost.h"
#include "TestClient.h"
#include "Win32Codes.h"

#include <gtest/gtest.h>

#include <fstream>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <unistd.h>

using namespace simhost;
using namespace simhost::testing;
using wire::Op;

namespace {

constexpr uint32_t exampleDesign = 0x45584453;
constexpr uint8_t outPipe = 0x02;
constexpr uint8_t inPipe = 0x86;

// The resident memory of this process, which runs the host.
std::size_t residentBytes()
{
    std::ifstream statm("/proc/self/statm");
    std::size_t total = 0, resident = 0;
    statm >> total >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// True once the host has taken every byte this client sent.
bool allTaken(const TestClient& client)
{
    int unread = -1;
    return ::ioctl(client.client.handle(), SIOCOUTQ, &unread) == 0 && unread == 0;
}

class SharedHost : public ::testing::Test {
protected:
    TestClient client() { return TestClient(host.socketPath()); }
    bool isFree()
    {
        return host.control("list").find(" free ") != std::string::npos;
    }
    SimHost host{{"serial=A"}};
};

}  // namespace

TEST_F(SharedHost, AClientKilledMidTransferLeavesNothingInThePipesForTheNext)
{
    {
        TestClient first = client();
        ASSERT_EQ(first.openAndInitialize("A"), 0u);
        ASSERT_EQ(first.configure(exampleDesign), 1);
        ASSERT_EQ(first.writeBlock(0x40, "VALU").code, 0u);
        // A read whose answer it never takes, then a write command with only part of its data.
        ASSERT_EQ(first.write(outPipe, TestClient::commandUnit(false, 4, 0)).code, 0u);
        ASSERT_EQ(first.write(outPipe, TestClient::commandUnit(true, 8192, 0x1000) + std::string(100, 'X')).code, 0u);
    }  // killed
    ASSERT_TRUE(eventually([&] { return isFree(); }));
    TestClient next = client();
    ASSERT_EQ(next.openAndInitialize("A"), 0u);
    ASSERT_EQ(next.setTimeout(inPipe, 2000), 0u);
    EXPECT_EQ(next.readBlock(0x40, 4).data.substr(0, 4), "VALU");
    ASSERT_EQ(next.writeBlock(0x40, "NEXT").code, 0u);
    EXPECT_EQ(next.readBlock(0x40, 8).data.substr(0, 8), std::string("NEXT") + std::string(4, '\0'));
}

TEST_F(SharedHost, IdleHeadersCostOnlyWhatTheirClientsSent)
{
    const std::size_t before = residentBytes();
    std::vector<TestClient> idle;
    for (int i = 0; i < 40; ++i) {
        idle.push_back(client());
        wire::Frame frame{wire::maxPayload, static_cast<uint32_t>(Op::Control)};
        ASSERT_TRUE(wire::sendAll(idle.back().client.handle(), &frame, sizeof(frame)));
        ASSERT_TRUE(wire::sendAll(idle.back().client.handle(), std::string(4096, 'x').data(), 4096));
    }
    for (const TestClient& c : idle)
        ASSERT_TRUE(eventually([&] { return allTaken(c); }));
    EXPECT_LT(residentBytes() - before, std::size_t{64} << 20);  // was 40 x 64 MiB
}

TEST_F(SharedHost, ReadCommandsCostOnlyWhatTheirClientSent)
{
    TestClient device = client();
    ASSERT_EQ(device.openAndInitialize("A"), 0u);
    ASSERT_EQ(device.configure(exampleDesign), 1);
    ASSERT_EQ(device.writeBlock(0xFFFF00, "last").code, 0u);
    const std::size_t before = residentBytes();
    std::string commands;
    for (int i = 0; i < 100; ++i)
        commands += TestClient::commandUnit(false, 0xFFFFFF, 0);
    ASSERT_EQ(device.write(outPipe, commands).code, 0u);  // 800 KiB asking for 1.6 GB
    EXPECT_LT(residentBytes() - before, std::size_t{64} << 20);
    // The answers are still all there, and none is larger than a message may be.
    Transfer first = device.read(inPipe, 0xFFFFFFFF);
    ASSERT_EQ(first.code, 0u);
    EXPECT_LE(first.count, wire::maxPayload - 4);
    EXPECT_EQ(first.data.substr(0xFFFF00, 4), "last");
}

TEST_F(SharedHost, ClientsBeyondTheLimitAreRefusedClearly)
{
    std::vector<TestClient> served;
    for (std::size_t i = 0; i < Server::maxConnections; ++i) {
        served.push_back(client());
        served.back().client.control("list");
    }
    TestClient refused = client();
    wire::Answer answer = refused.call(Op::Control, wire::Writer().str("list"));
    EXPECT_EQ(answer.code, win32::errorReqNotAccep);
    EXPECT_EQ(wire::Reader(answer.payload).str(),
              "the simulated host serves at most " + std::to_string(Server::maxConnections) + " connections at once");
    served.pop_back();
    EXPECT_TRUE(eventually([&] {
        try {
            client().client.control("list");
            return true;
        } catch (const std::runtime_error&) {
            return false;
        }
    }));
}

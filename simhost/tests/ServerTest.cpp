// The server over a real socket, spoken to with raw wire messages.
#include "FirmwareImage.h"
#include "SimHost.h"
#include "TestClient.h"
#include "Win32Codes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using namespace simhost;
using namespace simhost::testing;
using wire::Op;

namespace {

// Raw bytes of the board interface GUID, sent with ClassDevs and compared with the first 16 bytes
// of EnumInterface answers.
const uint8_t* interfaceGuid = win32::boardInterfaceGuid.data();
constexpr uint32_t exampleDesign = 0x45584453;

// True only when the list has a line for serial containing " free ". The leading newline lets the
// first line match too, the space after the serial keeps A from matching a serial such as AB, and
// an absent board gives false.
bool isFree(SimHost& host, const std::string& serial)
{
    std::string list = "\n" + host.control("list");
    std::size_t at = list.find("\n" + serial + " ");
    return at != std::string::npos && list.substr(at, list.find('\n', at + 1) - at).find(" free ") != std::string::npos;
}

class ServerTest : public ::testing::Test {
protected:
    TestClient client() { return TestClient(host.socketPath()); }
    // Every test starts with boards A and B; client() opens a new connection each time it is
    // called.
    SimHost host{{"serial=A", "serial=B"}};
};

}  // namespace

TEST_F(ServerTest, TheFirstRequestDecidesWhatAConnectionIs)
{
    TestClient fresh = client();
    // Enumeration before ClassDevs and the unknown op 55 are refused without fixing the role.
    // ClassDevs therefore still succeeds and makes this a set connection, after which open and
    // Control are refused.
    EXPECT_EQ(fresh.code(Op::EnumInterface, wire::Writer().u32(0)), win32::errorInvalidParameter);
    EXPECT_EQ(fresh.code(static_cast<Op>(55)), win32::errorInvalidParameter);
    EXPECT_EQ(fresh.classDevs(interfaceGuid), 0u);
    EXPECT_EQ(fresh.open(boardPath("A")), win32::errorInvalidParameter);
    EXPECT_EQ(fresh.code(Op::Control, wire::Writer().str("list")), win32::errorInvalidParameter);

    TestClient control = client();
    // A control command makes a control connection, which then refuses ClassDevs.
    EXPECT_NE(control.client.control("list").find("A 2a9d:7e41"), std::string::npos);
    EXPECT_EQ(control.classDevs(interfaceGuid), win32::errorInvalidParameter);

    TestClient device = client();
    // After a successful open the connection serves that one board: ClassDevs and a second open,
    // even of another board, are refused.
    EXPECT_EQ(device.open(boardPath("A")), 0u);
    EXPECT_EQ(device.classDevs(interfaceGuid), win32::errorInvalidParameter);
    EXPECT_EQ(device.open(boardPath("B")), win32::errorInvalidParameter);
}

TEST_F(ServerTest, ADeviceInformationSetListsTheSnapshotItTook)
{
    TestClient set = client();
    // The set records the boards present at ClassDevs; the detach, attach and open below all come
    // after it.
    ASSERT_EQ(set.classDevs(interfaceGuid), 0u);
    host.control("detach A");  // the snapshot keeps what it saw
    host.control("attach serial=C");
    TestClient holder = client();
    ASSERT_EQ(holder.open(boardPath("B")), 0u);  // held boards are listed all the same

    std::vector<uint32_t> devInsts;
    for (uint32_t index = 0; index < 2; ++index) {
        // EnumInterface answers the interface GUID first, InterfaceDetail the path and then a
        // device instance number, and EnumDeviceInfo 16 bytes followed by the same number.
        wire::Answer e = set.call(Op::EnumInterface, wire::Writer().u32(index));
        ASSERT_EQ(e.code, 0u);
        EXPECT_EQ(e.payload.substr(0, 16), std::string(reinterpret_cast<const char*>(interfaceGuid), 16));
        wire::Answer detail = set.call(Op::InterfaceDetail, wire::Writer().u32(index));
        ASSERT_EQ(detail.code, 0u);
        wire::Reader in(detail.payload);
        EXPECT_EQ(in.str(), boardPath(index == 0 ? "A" : "B"));
        devInsts.push_back(in.u32());
        wire::Answer info = set.call(Op::EnumDeviceInfo, wire::Writer().u32(index));
        ASSERT_EQ(info.code, 0u);
        EXPECT_EQ(wire::Reader(info.payload.substr(16)).u32(), devInsts.back());
    }
    EXPECT_NE(devInsts[0], devInsts[1]);
    // Index 2 is past the snapshot's two boards, although C is attached by now.
    for (Op op : {Op::EnumInterface, Op::InterfaceDetail, Op::EnumDeviceInfo})
        EXPECT_EQ(set.code(op, wire::Writer().u32(2)), win32::errorNoMoreItems);

    wire::Answer hwid = set.call(Op::RegistryProperty, wire::Writer().u32(devInsts[1]).u32(win32::spdrpHardwareId));
    ASSERT_EQ(hwid.code, 0u);
    wire::Reader value(hwid.payload);
    EXPECT_EQ(value.u32(), win32::regMultiSz);
    // The explicit length 54 keeps the embedded NULs at which a plain literal would stop.
    EXPECT_EQ(value.str(), std::string("USB\\VID_2A9D&PID_7E41&REV_0001\0USB\\VID_2A9D&PID_7E41\0\0", 54));
    wire::Answer id = set.call(Op::InstanceId, wire::Writer().u32(devInsts[0]));
    EXPECT_EQ(wire::Reader(id.payload).str(), "USB\\VID_2A9D&PID_7E41\\A");

    TestClient other = client();
    ASSERT_EQ(other.classDevs(interfaceGuid), 0u);
    // An instance number is valid only on the connection whose set handed it out; an unknown
    // number on the right connection is refused as well.
    EXPECT_EQ(other.code(Op::InstanceId, wire::Writer().u32(devInsts[0])), win32::errorInvalidParameter);
    EXPECT_EQ(set.code(Op::RegistryProperty, wire::Writer().u32(devInsts[0] + 7).u32(1)), win32::errorInvalidParameter);
}

TEST_F(ServerTest, AbsentPropertiesAndOtherClassesAreEmpty)
{
    host.control("detach A");
    host.control("detach B");
    // Empty location and name leave those properties absent; RegistryProperty reports that as
    // INVALID_DATA, while the driver key is still there.
    host.control("attach serial=N,location=,name=");
    TestClient set = client();
    ASSERT_EQ(set.classDevs(interfaceGuid), 0u);
    wire::Answer answer = set.call(Op::InterfaceDetail, wire::Writer().u32(0));
    wire::Reader detail(answer.payload);
    detail.str();
    uint32_t devInst = detail.u32();
    for (uint32_t property : {win32::spdrpLocationInformation, win32::spdrpFriendlyName})
        EXPECT_EQ(set.code(Op::RegistryProperty, wire::Writer().u32(devInst).u32(property)), win32::errorInvalidData);
    EXPECT_EQ(set.code(Op::RegistryProperty, wire::Writer().u32(devInst).u32(win32::spdrpDriver)), 0u);

    TestClient otherClass = client();
    // ClassDevs for another class GUID succeeds with an empty set, so the first EnumInterface
    // already reports no more items.
    ASSERT_EQ(otherClass.classDevs(win32::usbDeviceClassGuid.data()), 0u);
    EXPECT_EQ(otherClass.code(Op::EnumInterface, wire::Writer().u32(0)), win32::errorNoMoreItems);
}

TEST_F(ServerTest, ABoardServesOneOpenerAndIsFreedWhenItsConnectionCloses)
{
    // Held through a pointer so that reset() below can close this connection while the test goes
    // on.
    auto first = std::make_unique<TestClient>(client());
    ASSERT_EQ(first->open(boardPath("A")), 0u);
    // Each client() here is a temporary whose connection closes at the end of its statement, so
    // only first keeps a board open.
    EXPECT_EQ(client().open(boardPath("A")), win32::errorAccessDenied);
    EXPECT_EQ(client().open(boardPath("nothing")), win32::errorFileNotFound);
    // A held board refuses opens like one in use, and opens again once released.
    host.control("hold B on");
    EXPECT_EQ(client().open(boardPath("B")), win32::errorAccessDenied);
    host.control("hold B off");
    EXPECT_EQ(client().open(boardPath("B")), 0u);
    first.reset();
    // The server frees the board only after it notices the closed connection, so the test polls
    // instead of checking once.
    ASSERT_TRUE(eventually([&] { return isFree(host, "A"); }));
    EXPECT_EQ(client().open(boardPath("A")), 0u);
}

TEST_F(ServerTest, GarbageAndHalfMessagesEndOnlyTheirConnection)
{
    TestClient huge = client();
    ASSERT_EQ(huge.open(boardPath("A")), 0u);
    huge.client.sendFrame(static_cast<uint32_t>(Op::WritePipe), "");  // short of every field
    // A payload too short for WritePipe is answered with INVALID_PARAMETER and the connection
    // stays; a header announcing more than wire::maxPayload makes the server close it.
    EXPECT_EQ(huge.client.receive().code, win32::errorInvalidParameter);
    wire::Frame oversized{wire::maxPayload + 1, static_cast<uint32_t>(Op::WritePipe)};
    ASSERT_TRUE(wire::sendAll(huge.client.handle(), &oversized, sizeof(oversized)));
    EXPECT_THROW(huge.client.receive(), std::runtime_error);  // closed
    ASSERT_TRUE(eventually([&] { return isFree(host, "A"); }));

    {
        TestClient half = client();
        ASSERT_EQ(half.open(boardPath("A")), 0u);
        // The header announces 100 payload bytes but only 10 follow before the connection closes;
        // the server must still drop the connection and free A.
        wire::Frame frame{100, static_cast<uint32_t>(Op::WritePipe)};
        ASSERT_TRUE(wire::sendAll(half.client.handle(), &frame, sizeof(frame)));
        ASSERT_TRUE(wire::sendAll(half.client.handle(), "0123456789", 10));
    }
    ASSERT_TRUE(eventually([&] { return isFree(host, "A"); }));
    EXPECT_EQ(client().openAndInitialize("A"), 0u);
}

TEST_F(ServerTest, AClientThatDiesInTheMiddleOfAReadFreesItsBoard)
{
    {
        TestClient reader = client();
        ASSERT_EQ(reader.openAndInitialize("A"), 0u);
        // The read frame goes out without waiting for its answer, so the client ends while the
        // read is still pending.
        reader.client.sendFrame(static_cast<uint32_t>(Op::ReadPipe), wire::Writer().u8(0x86).u32(8192).bytes);
        ASSERT_FALSE(isFree(host, "A"));
    }
    EXPECT_TRUE(eventually([&] { return isFree(host, "A"); }));
}

TEST_F(ServerTest, DetachFailsEveryFurtherCallAndWakesAWaitingRead)
{
    TestClient device = client();
    ASSERT_EQ(device.openAndInitialize("A"), 0u);
    // The read runs on another thread because nothing will arrive on 0x86 until the detach ends
    // it.
    auto waiting = std::async(std::launch::async, [&] { return device.read(0x86, 8192).code; });
    ASSERT_TRUE(eventually([&] { return !isFree(host, "A"); }));
    host.control("detach A");
    EXPECT_EQ(waiting.get(), win32::errorDeviceNotConnected);
    // After detach every call on the open handle gets DEVICE_NOT_CONNECTED, and the path no longer
    // opens.
    EXPECT_EQ(device.write(0x02, "x").code, win32::errorDeviceNotConnected);
    EXPECT_EQ(device.control(0xC0, 2, 4, 4).code, win32::errorDeviceNotConnected);
    EXPECT_EQ(device.code(Op::QueryInterface, wire::Writer().u8(0)), win32::errorDeviceNotConnected);
    EXPECT_EQ(client().open(boardPath("A")), win32::errorFileNotFound);
}

TEST_F(ServerTest, WinUsbCallsNeedAnInitializedHandle)
{
    TestClient device = client();
    ASSERT_EQ(device.open(boardPath("A")), 0u);
    // WinUSB calls before WinUsbInitialize, and again after WinUsbFree, get INVALID_HANDLE.
    EXPECT_EQ(device.code(Op::QueryInterface, wire::Writer().u8(0)), win32::errorInvalidHandle);
    ASSERT_EQ(device.code(Op::WinUsbInitialize), 0u);
    wire::Answer descriptor = device.call(Op::QueryInterface, wire::Writer().u8(0));
    // The 9-byte interface descriptor of interface 0; there is no interface 1.
    EXPECT_EQ(descriptor.payload, std::string("\x09\x04\x00\x00\x02\xFF\x00\x00\x00", 9));
    EXPECT_EQ(device.code(Op::QueryInterface, wire::Writer().u8(1)), win32::errorNoMoreItems);
    wire::Answer pipe = device.call(Op::QueryPipe, wire::Writer().u8(0).u8(1));
    ASSERT_EQ(pipe.code, 0u);
    wire::Reader in(pipe.payload);
    // Pipe index 1 answers the pipe type, address 0x86 and maximum packet size 1024; there is no
    // index 2.
    EXPECT_EQ(in.u32(), 2u);
    EXPECT_EQ(in.u8(), 0x86);
    EXPECT_EQ(in.u16(), 1024);
    EXPECT_EQ(device.code(Op::QueryPipe, wire::Writer().u8(0).u8(2)), win32::errorNoMoreItems);
    ASSERT_EQ(device.code(Op::WinUsbFree), 0u);
    EXPECT_EQ(device.code(Op::QueryPipe, wire::Writer().u8(0).u8(0)), win32::errorInvalidHandle);
}

// name becomes the gtest case name; pipe, policy number and value go to SetPipePolicy, and
// expected is the code it must answer.
struct PolicyCase {
    const char* name;
    uint8_t pipe;
    uint32_t policy;
    std::string value;
    uint32_t expected;
};

class Policies : public ServerTest, public ::testing::WithParamInterface<PolicyCase> {};

TEST_P(Policies, SetPipePolicyChecksPipeAndValue)
{
    TestClient device = client();
    ASSERT_EQ(device.openAndInitialize("A"), 0u);
    EXPECT_EQ(device.setPolicy(GetParam().pipe, GetParam().policy, GetParam().value), GetParam().expected);
}

// Policy numbers follow WinUSB: 2 is AUTO_CLEAR_STALL, 3 PIPE_TRANSFER_TIMEOUT with a 4-byte
// value, 7 RAW_IO, and 8 MAXIMUM_TRANSFER_SIZE, which can be read but not set. Boolean policies
// take exactly one byte, and board A has no pipe 0x81.
INSTANTIATE_TEST_SUITE_P(
    Cases, Policies,
    ::testing::Values(PolicyCase{"autoClearStall", 0x86, 2, "\x01", 0}, PolicyCase{"rawIo", 0x02, 7, "\x01", 0},
                      PolicyCase{"timeout", 0x86, 3, std::string(4, '\x10'), 0},
                      PolicyCase{"timeoutOneByte", 0x86, 3, "\x01", win32::errorInvalidParameter},
                      PolicyCase{"booleanFourBytes", 0x86, 2, std::string(4, '\1'), win32::errorInvalidParameter},
                      PolicyCase{"maxTransferReadOnly", 0x86, 8, std::string(4, '\1'), win32::errorInvalidParameter},
                      PolicyCase{"unknownPolicy", 0x86, 10, "\x01", win32::errorInvalidParameter},
                      PolicyCase{"unknownPipe", 0x81, 2, "\x01", win32::errorInvalidParameter}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServerTest, GetPipePolicyGivesDefaultsAndTheMaxTransferSize)
{
    TestClient device = client();
    ASSERT_EQ(device.openAndInitialize("A"), 0u);
    // capacity is the buffer size the caller offers; a value longer than that gets
    // INSUFFICIENT_BUFFER.
    auto get = [&](uint32_t policy, uint32_t capacity) {
        return device.call(Op::GetPipePolicy, wire::Writer().u8(0x86).u32(policy).u32(capacity));
    };
    // Values are little-endian: 00 00 20 00 is 0x200000 = 2097152 bytes of maximum transfer, the
    // timeout starts at 0 and policy 5 at 1.
    EXPECT_EQ(wire::Reader(get(8, 4).payload).str(), std::string("\x00\x00\x20\x00", 4));
    EXPECT_EQ(wire::Reader(get(3, 4).payload).str(), std::string(4, '\0'));
    EXPECT_EQ(wire::Reader(get(5, 1).payload).str(), "\x01");
    EXPECT_EQ(get(8, 3).code, win32::errorInsufficientBuffer);
    ASSERT_EQ(device.setTimeout(0x86, 1500), 0u);
    // DC 05 00 00 is 0x5DC = 1500, the timeout just set.
    EXPECT_EQ(wire::Reader(get(3, 4).payload).str(), std::string("\xDC\x05\x00\x00", 4));
}

TEST_F(ServerTest, RegistersRoundTripThroughTheBulkPipes)
{
    TestClient device = client();
    ASSERT_EQ(device.openAndInitialize("A"), 0u);
    ASSERT_EQ(device.configure(exampleDesign), 1);
    Transfer written = device.writeBlock(0x1000, "\x78\x56\x34\x12");
    EXPECT_EQ(written.code, 0u);
    // The counts are whole pipe transfers, 16384 bytes for the write and 8192 for the read, not
    // the 4 register bytes.
    EXPECT_EQ(written.count, 16384u);
    Transfer read = device.readBlock(0x1000, 4);
    ASSERT_EQ(read.code, 0u);
    EXPECT_EQ(read.count, 8192u);
    EXPECT_EQ(read.data.substr(0, 4), "\x78\x56\x34\x12");
    EXPECT_NE(host.control("list").find("A 2a9d:7e41"), std::string::npos);
    EXPECT_NE(host.control("list").find("in use example bitstream=108"), std::string::npos);
    // Writing to the IN pipe, reading from the OUT pipe, and using a pipe the board lacks are all
    // refused.
    EXPECT_EQ(device.write(0x86, "x").code, win32::errorInvalidParameter);
    EXPECT_EQ(device.read(0x02, 8).code, win32::errorInvalidParameter);
    EXPECT_EQ(device.read(0x85, 8).code, win32::errorInvalidParameter);
}

TEST_F(ServerTest, ReadsEndAtThePipeTimeoutAndRawIoChecksSizes)
{
    // R has a 16384-byte maximum transfer and 512-byte packets, the limits the raw-IO size checks
    // below hit.
    host.control("attach serial=R,max-transfer=16384,packet=512");
    TestClient device = client();
    ASSERT_EQ(device.openAndInitialize("R"), 0u);
    // With a 5 ms timeout, a read with nothing to deliver ends with SEM_TIMEOUT.
    ASSERT_EQ(device.setTimeout(0x86, 5), 0u);
    Transfer timedOut = device.read(0x86, 1000);
    EXPECT_EQ(timedOut.code, win32::errorSemTimeout);
    ASSERT_EQ(device.setPolicy(0x86, 7, "\x01"), 0u);
    ASSERT_EQ(device.setPolicy(0x02, 7, "\x01"), 0u);
    EXPECT_EQ(device.read(0x86, 1000).code, win32::errorInvalidParameter);  // not whole packets
    // 16384 + 512 is whole packets but over max-transfer, as is the 16385-byte write; 512 passes
    // every check and then times out.
    EXPECT_EQ(device.read(0x86, 16384 + 512).code, win32::errorInvalidParameter);
    EXPECT_EQ(device.write(0x02, std::string(16385, 'x')).code, win32::errorInvalidParameter);
    EXPECT_EQ(device.read(0x86, 512).code, win32::errorSemTimeout);
}

TEST_F(ServerTest, ControlTransfersMoveTheRequestedBytesAndStallsFail)
{
    TestClient device = client();
    ASSERT_EQ(device.openAndInitialize("A"), 0u);
    // Per the USB setup packet, 0xC0 is a vendor device-to-host request and 0x40 the
    // host-to-device one; request 2 answers four fixed bytes.
    Transfer version = device.control(0xC0, 2, 4, 4);
    EXPECT_EQ(version.code, 0u);
    EXPECT_EQ(version.count, 4u);
    EXPECT_EQ(version.data, std::string("\x01\x04\x00\x00", 4));
    Transfer written = device.control(0x40, 7, 0x40, 3, "abc");
    EXPECT_EQ(written.count, 3u);
    // Request 7 stored "abc" at 0x40 and request 8 reads it back; the fourth byte was never
    // written and reads 0xFF, and request 9 stalls, which is reported as GEN_FAILURE.
    EXPECT_EQ(device.control(0xC0, 8, 0x40, 4).data, "abc\xFF");
    EXPECT_EQ(device.control(0xC0, 9, 0, 1).code, win32::errorGenFailure);
}

TEST_F(ServerTest, ResetPipeDropsQueuedInData)
{
    TestClient device = client();
    ASSERT_EQ(device.openAndInitialize("A"), 0u);
    ASSERT_EQ(device.configure(exampleDesign), 1);
    ASSERT_EQ(device.writeBlock(0, "abcd").code, 0u);
    // An 8192-byte command with bytes 0 and 3 set; written to the OUT pipe, it queues data on
    // 0x86, which ResetPipe must discard for the read below to time out.
    std::string readCommand(8192, '\0');
    readCommand[0] = 4;
    readCommand[3] = 0x40;
    ASSERT_EQ(device.write(0x02, readCommand).code, 0u);
    ASSERT_EQ(device.code(Op::ResetPipe, wire::Writer().u8(0x86)), 0u);
    ASSERT_EQ(device.setTimeout(0x86, 5), 0u);
    EXPECT_EQ(device.read(0x86, 8192).code, win32::errorSemTimeout);
    EXPECT_EQ(device.code(Op::ResetPipe, wire::Writer().u8(0x05)), win32::errorInvalidParameter);
}

// Every call kind can be made to fail, once, with the error asked for.
struct FaultCase {
    const char* kind;
    // Makes one call of the faulted kind on the set or device connection and returns its code.
    std::function<uint32_t(TestClient& set, TestClient& device)> call;
};

class EveryCallKind : public ServerTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(EveryCallKind, FailsOnceWithTheChosenError)
{
    TestClient set = client();
    TestClient device = client();
    const std::string kind = GetParam().kind;
    // The connections are prepared up to just before the faulted call: ClassDevs is skipped when
    // it is the faulted call, OpenDevice gets an unopened connection, and WinUsbInitialize an
    // opened but uninitialized one.
    if (kind != "ClassDevs")
        ASSERT_EQ(set.classDevs(interfaceGuid), 0u);
    if (kind != "OpenDevice" && kind != "WinUsbInitialize")
        ASSERT_EQ(device.openAndInitialize("A"), 0u);
    else if (kind == "WinUsbInitialize")
        ASSERT_EQ(device.open(boardPath("A")), 0u);
    // Without count the rule fires once, so the same call then succeeds.
    host.control("fault " + kind + " error=1784");
    EXPECT_EQ(GetParam().call(set, device), 1784u);
    EXPECT_EQ(GetParam().call(set, device), 0u);
}

namespace {

// Takes the device instance number from the first EnumDeviceInfo answer, skipping the 16 bytes
// before it.
uint32_t firstDevInst(TestClient& set)
{
    wire::Answer answer = set.call(Op::EnumDeviceInfo, wire::Writer().u32(0));
    wire::Reader in(answer.payload);
    in.take(16);
    return in.u32();
}

}  // namespace

// ReadPipe asks for zero bytes, which answers 0 on its second call instead of waiting.
INSTANTIATE_TEST_SUITE_P(
    Kinds, EveryCallKind,
    ::testing::Values(
        FaultCase{"ClassDevs", [](TestClient& s, TestClient&) { return s.classDevs(interfaceGuid); }},
        FaultCase{"EnumInterface", [](TestClient& s, TestClient&) { return s.code(Op::EnumInterface, wire::Writer().u32(0)); }},
        FaultCase{"InterfaceDetail", [](TestClient& s, TestClient&) { return s.code(Op::InterfaceDetail, wire::Writer().u32(0)); }},
        FaultCase{"EnumDeviceInfo", [](TestClient& s, TestClient&) { return s.code(Op::EnumDeviceInfo, wire::Writer().u32(0)); }},
        FaultCase{"RegistryProperty",
                  [](TestClient& s, TestClient&) {
                      uint32_t devInst = firstDevInst(s);
                      return s.code(Op::RegistryProperty, wire::Writer().u32(devInst).u32(1));
                  }},
        FaultCase{"InstanceId",
                  [](TestClient& s, TestClient&) {
                      uint32_t devInst = firstDevInst(s);
                      return s.code(Op::InstanceId, wire::Writer().u32(devInst));
                  }},
        FaultCase{"OpenDevice", [](TestClient&, TestClient& d) { return d.open(boardPath("A")); }},
        FaultCase{"WinUsbInitialize", [](TestClient&, TestClient& d) { return d.code(Op::WinUsbInitialize); }},
        FaultCase{"QueryInterface", [](TestClient&, TestClient& d) { return d.code(Op::QueryInterface, wire::Writer().u8(0)); }},
        FaultCase{"QueryPipe", [](TestClient&, TestClient& d) { return d.code(Op::QueryPipe, wire::Writer().u8(0).u8(0)); }},
        FaultCase{"SetPipePolicy", [](TestClient&, TestClient& d) { return d.setPolicy(0x86, 2, "\x01"); }},
        FaultCase{"GetPipePolicy",
                  [](TestClient&, TestClient& d) { return d.code(Op::GetPipePolicy, wire::Writer().u8(0x86).u32(8).u32(4)); }},
        FaultCase{"ControlTransfer", [](TestClient&, TestClient& d) { return d.control(0xC0, 2, 4, 4).code; }},
        FaultCase{"WritePipe", [](TestClient&, TestClient& d) { return d.write(0x02, "abc").code; }},
        FaultCase{"ReadPipe", [](TestClient&, TestClient& d) { return d.read(0x86, 0).code; }},
        FaultCase{"ResetPipe", [](TestClient&, TestClient& d) { return d.code(Op::ResetPipe, wire::Writer().u8(0x86)); }}),
    [](const auto& info) { return std::string(info.param.kind); });

TEST_F(ServerTest, FaultFiltersSkipAndCountPickTheCalls)
{
    TestClient a = client();
    TestClient b = client();
    ASSERT_EQ(a.openAndInitialize("A"), 0u);
    ASSERT_EQ(b.openAndInitialize("B"), 0u);
    // skip and count apply only to calls matching every filter, so the other request and the other
    // board below neither use up the skip nor get the error.
    host.control("fault ControlTransfer board=A request=8 skip=1 count=2 error=31");
    EXPECT_EQ(a.control(0xC0, 8, 0x10, 1).code, 0u);  // skipped
    EXPECT_EQ(a.control(0xC0, 2, 4, 4).code, 0u);     // another request
    EXPECT_EQ(b.control(0xC0, 8, 0x10, 1).code, 0u);  // another board
    EXPECT_EQ(a.control(0xC0, 8, 0x10, 1).code, 31u);
    EXPECT_EQ(a.control(0xC0, 8, 0x10, 1).code, 31u);
    EXPECT_EQ(a.control(0xC0, 8, 0x10, 1).code, 0u);  // count used up

    // count=0 keeps failing timeouts on pipe 0x86 until clear-faults; the same policy on pipe 0x02
    // is untouched.
    host.control("fault SetPipePolicy pipe=0x86 policy=3 count=0 error=5");
    EXPECT_EQ(a.setTimeout(0x86, 10), 5u);
    EXPECT_EQ(a.setTimeout(0x86, 10), 5u);
    EXPECT_EQ(a.setTimeout(0x02, 10), 0u);
    host.control("clear-faults");
    EXPECT_EQ(a.setTimeout(0x86, 10), 0u);
}

TEST_F(ServerTest, AShortControlAnswerSucceedsWithFewerBytes)
{
    TestClient device = client();
    ASSERT_EQ(device.openAndInitialize("A"), 0u);
    // short=2 cuts the 4-byte answer of request 2 to its first two bytes and still reports
    // success.
    host.control("fault ControlTransfer request=2 short=2");
    Transfer version = device.control(0xC0, 2, 4, 4);
    EXPECT_EQ(version.code, 0u);
    EXPECT_EQ(version.count, 2u);
    EXPECT_EQ(version.data, "\x01\x04");
}

TEST_F(ServerTest, ADroppedWriteTakesHalfItsBytesAndTheBoardIsGone)
{
    TestClient device = client();
    ASSERT_EQ(device.openAndInitialize("A"), 0u);
    host.control("fault WritePipe board=A drop");
    Transfer write = device.write(0x02, std::string(16384, 'x'));
    EXPECT_EQ(write.code, win32::errorDeviceNotConnected);
    // 8192 is half of the 16384 bytes sent; drop also removes A from the list, and later calls on
    // the handle see it disconnected.
    EXPECT_EQ(write.count, 8192u);
    EXPECT_EQ(host.control("list").find("A 2a9d"), std::string::npos);
    EXPECT_EQ(device.read(0x86, 8).code, win32::errorDeviceNotConnected);
}

TEST_F(ServerTest, ControlRefusalsCarryTheirMessage)
{
    TestClient control = client();
    // Over the wire a refused command answers INVALID_PARAMETER with the message as payload, and
    // the connection stays usable; the in-process control throws invalid_argument instead.
    wire::Answer answer = control.call(Op::Control, wire::Writer().str("fault Foo"));
    EXPECT_EQ(answer.code, win32::errorInvalidParameter);
    EXPECT_EQ(wire::Reader(answer.payload).str(), "fault: unknown call kind 'Foo'");
    EXPECT_EQ(control.client.control("attach serial=Z"), "Z");
    EXPECT_THROW(host.control("attach zz:1"), std::invalid_argument);
}

TEST_F(ServerTest, PingIsAnsweredEmptyAndTakesNothingMore)
{
    TestClient control = client();
    EXPECT_EQ(control.client.control("ping"), "");
    // ping takes no words, so "ping again" is refused with its usage text.
    const wire::Answer answer = control.call(Op::Control, wire::Writer().str("ping again"));
    EXPECT_EQ(answer.code, win32::errorInvalidParameter);
    EXPECT_EQ(wire::Reader(answer.payload).str(), "ping: usage: ping");
}

// The host's socket opened to everybody: another user may look, but only root and the host's user
// may change the machine, as with the service calls.
TEST_F(ServerTest, AnotherUserMayOnlyReadTheMachine)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "switching to another user needs root";
    namespace fs = std::filesystem;
    // Others get execute on the socket's folder and read-write on the socket; without both, the
    // other user could not connect at all.
    fs::permissions(fs::path(host.socketPath()).parent_path(), fs::perms::others_exec, fs::perm_options::add);
    fs::permissions(host.socketPath(), fs::perms::others_read | fs::perms::others_write, fs::perm_options::add);
    // The read-only commands succeed; every changing command, including stop with a leading blank,
    // is refused with ACCESS_DENIED.
    const std::vector<std::pair<std::string, uint32_t>> commands = {
        {"ping", 0},
        {"list", 0},
        {"services", 0},
        {"stop", win32::errorAccessDenied},
        {"attach serial=C", win32::errorAccessDenied},
        {"detach A", win32::errorAccessDenied},
        {"hold A on", win32::errorAccessDenied},
        {"signal A initb low", win32::errorAccessDenied},
        {"fault WritePipe count=0", win32::errorAccessDenied},
        {"clear-faults", win32::errorAccessDenied},
        {"set link-rate=1", win32::errorAccessDenied},
        {" stop", win32::errorAccessDenied},
    };
    // An exception ends the list early, and the size check below then fails.
    const std::vector<uint32_t> codes = simhost::testing::asAnotherUser([&] {
        std::vector<uint32_t> codes;
        try {
            TestClient control(host.socketPath());
            for (const auto& command : commands)
                codes.push_back(control.code(Op::Control, wire::Writer().str(command.first)));
        } catch (const std::exception&) {
        }
        return codes;
    });
    ASSERT_EQ(codes.size(), commands.size());
    for (std::size_t i = 0; i < commands.size(); ++i)
        EXPECT_EQ(codes[i], commands[i].second) << commands[i].first;

    // Nothing of it took: the host serves on, both boards as they were, no fault armed.
    EXPECT_FALSE(host.host().waitForStopRequest(std::chrono::milliseconds(0)));
    EXPECT_TRUE(isFree(host, "A"));
    EXPECT_TRUE(isFree(host, "B"));
    EXPECT_EQ(host.control("list").find("\nC "), std::string::npos);
    TestClient device = client();
    ASSERT_EQ(device.openAndInitialize("A"), 0u);
    EXPECT_EQ(device.write(0x02, "abcd").code, 0u);
    EXPECT_EQ(client().code(Op::Control, wire::Writer().str("stop")), 0u) << "the host's own user may stop it";
}

TEST_F(ServerTest, StopAnswersThenStopsTheServer)
{
    TestClient control = client();
    // stop is answered before the server stops; afterwards new connections fail with NotRunning.
    EXPECT_EQ(control.client.control("stop"), "");
    EXPECT_TRUE(host.host().waitForStopRequest(std::chrono::seconds(10)));
    EXPECT_THROW(client(), wire::NotRunning);
}

// A wire stop used to deadlock the host when a connection arrived while the asking thread ended.
TEST(ServerStop, AWireStopWhileOthersConnectEndsTheServerEveryTime)
{
    // Forty rounds give a wire stop and a concurrent connect many chances to meet.
    for (int round = 0; round < 40; ++round) {
        Server server((std::filesystem::temp_directory_path() /
                       ("simhost-stop-" + std::to_string(::getpid()) + ".sock")).string(), {});
        server.start();
        std::atomic<bool> done{false};
        // Connects and drops connections until done, swallowing failures once the server stops; it
        // holds server by reference, so it must be joined before server leaves scope at the end of
        // the round.
        std::thread connector([&] {
            while (!done) {
                try {
                    wire::UniqueFd fd = wire::connectTo(server.socketPath());
                } catch (const std::exception&) {
                }
            }
        });
        TestClient(server.socketPath()).client.control("stop");
        ASSERT_TRUE(server.waitForStopRequest(std::chrono::seconds(10))) << "round " << round;
        server.stop();  // hung here (the test's timeout) before the mend
        // done is set only after stop returns, so connections keep arriving throughout the stop.
        done = true;
        connector.join();
    }
}

TEST(ServerStart, OwnerOnlySocketAndNoSecondHostOnThePath)
{
    SimHost host(std::vector<std::string>{});
    struct stat info {};
    ASSERT_EQ(::stat(host.socketPath().c_str(), &info), 0);
    // The socket is created owner-only, and a second server cannot start on a path that is already
    // served.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    Server second(host.socketPath(), {});
    EXPECT_THROW(second.start(), std::runtime_error);
}

TEST(ServerStart, AStaleSocketIsReplacedAndAMissingFolderCreated)
{
    std::string folder = (std::filesystem::temp_directory_path() / ("simhost-start-" + std::to_string(::getpid()))).string();
    std::string path = folder + "/deeper/host.sock";
    {
        Server first(path, {});
        first.start();
        // Missing folders are created owner-only; the connect proves the first server listens
        // before the block destroys it.
        EXPECT_EQ(std::filesystem::status(folder + "/deeper").permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_all);
        ::close(wire::connectTo(path).release());
    }
    {
        wire::UniqueFd stale(::socket(AF_UNIX, SOCK_STREAM, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // No NUL is added after the copied path, but address was zeroed, so sun_path stays
        // terminated.
        path.copy(address.sun_path, path.size());
        ASSERT_EQ(::bind(stale.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    }  // bound, never listened, closed: a stale socket file
    // {""} gives one default board, found in the list by its first default serial.
    Server second(path, HostOptions{{""}});
    EXPECT_NO_THROW(second.start());
    EXPECT_NE(wire::Client(path).control("list").find("OX7E41A0000001"), std::string::npos);
    second.stop();
    std::filesystem::remove_all(folder);
}

TEST(StateFolder, InformationMemoryAndFlashOutliveTheBoard)
{
    std::string folder = (std::filesystem::temp_directory_path() / ("simhost-state-" + std::to_string(::getpid()))).string();
    HostOptions options;
    options.stateDir = folder;
    options.eraseMs = 0;
    {
        SimHost host({"serial=K/1"}, options);
        TestClient device(host.socketPath());
        ASSERT_EQ(device.openAndInitialize("K/1"), 0u);
        // Request 7 stores "kept", and after configure a block write puts two bytes at 0x84000010;
        // a second host on the same folder must show both.
        ASSERT_EQ(device.control(0x40, 7, 0x40, 4, "kept").code, 0u);
        ASSERT_EQ(device.configure(0x464C5348), 1);
        ASSERT_EQ(device.writeBlock(0x84000010, "\x12\x34").code, 0u);
    }
    // The slash in serial K/1 appears as _2F in the state file name.
    EXPECT_TRUE(std::filesystem::exists(folder + "/K_2F1.info"));
    {
        SimHost host({"serial=K/1"}, options);
        TestClient device(host.socketPath());
        ASSERT_EQ(device.openAndInitialize("K/1"), 0u);
        // One byte past each written range reads 0xFF, so only the written bytes came back.
        EXPECT_EQ(device.control(0xC0, 8, 0x40, 5).data, "kept\xFF");
        ASSERT_EQ(device.configure(0x464C5348), 1);
        EXPECT_EQ(device.readBlock(0x84000010, 3).data.substr(0, 3), "\x12\x34\xFF");
    }
    std::filesystem::remove_all(folder);
}

TEST(DeviceApiWire, AClientThatDiesInTheMiddleOfADownloadLeavesTheBoardWaitingAndFree)
{
    // N needs firmware, so until it gets some it is listed under a different path, with pid 7e40
    // instead of 7e41.
    SimHost host({"serial=A", "serial=N,needs-fw=yes"});
    const std::string path = "\\\\?\\usb#vid_2a9d&pid_7e40#N#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
    FirmwareImage fw;
    fw.deviceType = 1;
    fw.payload = makeFirmwarePayload(4000, 2);
    const std::string image = makeFirmwareImage(fw);

    TestClient lister(host.socketPath());
    wire::Answer list = lister.call(Op::DeviceApiList);
    ASSERT_EQ(list.code, 0u);
    wire::Reader in(list.payload);
    // Each DeviceApiList entry is path, name, a flag byte and 8 more bytes; the flag is 0 for A
    // and 1 for N.
    ASSERT_EQ(in.u32(), 2u);
    EXPECT_EQ(in.str(), boardPath("A"));
    in.str();
    EXPECT_EQ(in.u8(), 0);
    in.take(8);  // device type, vid, pid
    EXPECT_EQ(in.str(), path);
    EXPECT_EQ(in.str(), "Orvex USB Boot Device (N)");
    EXPECT_EQ(in.u8(), 1);
    // Firmware sent without a DeviceApiOpen on this connection is refused with INVALID_HANDLE.
    EXPECT_EQ(lister.code(Op::DeviceApiFirmware, wire::Writer().u32(1).str(image)), win32::errorInvalidHandle);

    {
        TestClient dying(host.socketPath());
        ASSERT_EQ(dying.code(Op::DeviceApiOpen, wire::Writer().str(path)), 0u);
        // An opened boot device refuses a second opener.
        EXPECT_EQ(TestClient(host.socketPath()).code(Op::DeviceApiOpen, wire::Writer().str(path)), win32::errorAccessDenied);
        // The frame announces the whole firmware request, but only 100 image bytes follow before
        // the connection closes.
        wire::Frame frame{static_cast<uint32_t>(8 + image.size()), static_cast<uint32_t>(Op::DeviceApiFirmware)};
        ASSERT_TRUE(wire::sendAll(dying.client.handle(), &frame, sizeof(frame)));
        ASSERT_TRUE(wire::sendAll(dying.client.handle(), image.data(), 100));
    }
    ASSERT_TRUE(eventually([&] { return isFree(host, "N"); }));
    // The board is free again and still needs firmware.
    EXPECT_NE(host.control("list").find("N 2a9d:7e40 " + path + " free needs-firmware"), std::string::npos);

    TestClient loader(host.socketPath());
    ASSERT_EQ(loader.code(Op::DeviceApiOpen, wire::Writer().str(path)), 0u);
    EXPECT_EQ(loader.code(Op::DeviceApiFirmware, wire::Writer().u32(1).str(image)), 0u);
    // A complete download turns N into an ordinary board: pid 7e41, the usual board path, and
    // free.
    EXPECT_NE(host.control("list").find("N 2a9d:7e41 " + boardPath("N") + " free none"), std::string::npos);
}

// Device files and WinUSB calls against a simulated host.
#include "PlatformTestSupport.h"

#include <cstring>
#include <functional>
#include <numeric>
#include <thread>

using namespace platformtest;
using namespace std::string_literals;

namespace {

// A fixture with nothing of its own; each test starts its own host.
class WinUsbTest : public HostTest {};

TEST_F(WinUsbTest, DescribesItsInterfaceAndPipes)
{
    // pipes lists endpoint address and type in the order QueryPipe reports them. max-transfer and
    // packet set the sizes that the pipe queries return.
    startHost({"serial=P1,pipes=02:bulk;86:bulk;81:interrupt,max-transfer=65536,packet=512"});
    OpenBoard board = openBoard("P1");
    WINUSB_INTERFACE_HANDLE usb = board.usb.get();

    USB_INTERFACE_DESCRIPTOR descriptor{};
    // Alternate setting 0 is the only one. bLength 9 and type 4 are the standard values for a USB
    // interface descriptor, and bNumEndpoints counts the three pipes listed.
    ASSERT_TRUE(WinUsb_QueryInterfaceSettings(usb, 0, &descriptor)) << GetLastError();
    EXPECT_EQ(descriptor.bLength, 9);
    EXPECT_EQ(descriptor.bDescriptorType, 4);
    EXPECT_EQ(descriptor.bInterfaceNumber, 0);
    EXPECT_EQ(descriptor.bNumEndpoints, 3);
    // Alternate setting 1 does not exist, so the query fails with ERROR_NO_MORE_ITEMS.
    EXPECT_FALSE(WinUsb_QueryInterfaceSettings(usb, 1, &descriptor));
    EXPECT_EQ(GetLastError(), DWORD{ERROR_NO_MORE_ITEMS});

    const std::pair<USBD_PIPE_TYPE, UCHAR> expected[] = {
        {UsbdPipeTypeBulk, 0x02}, {UsbdPipeTypeBulk, 0x86}, {UsbdPipeTypeInterrupt, 0x81}};
    // Pipes are indexed in the order the spec lists them, not by address.
    for (UCHAR index = 0; index < 3; ++index) {
        WINUSB_PIPE_INFORMATION pipe{};
        ASSERT_TRUE(WinUsb_QueryPipe(usb, 0, index, &pipe)) << GetLastError();
        EXPECT_EQ(pipe.PipeType, expected[index].first);
        EXPECT_EQ(pipe.PipeId, expected[index].second);
        // Only the bulk pipes are checked against packet=512.
        if (pipe.PipeType == UsbdPipeTypeBulk)
            EXPECT_EQ(pipe.MaximumPacketSize, 512);
    }
    WINUSB_PIPE_INFORMATION pipe{};
    // Index 3 is one past the last pipe.
    EXPECT_FALSE(WinUsb_QueryPipe(usb, 0, 3, &pipe));
    EXPECT_EQ(GetLastError(), DWORD{ERROR_NO_MORE_ITEMS});
}

TEST_F(WinUsbTest, PipePoliciesAsTheTransportSetsThem)
{
    startHost({"serial=P1,max-transfer=65536"});
    OpenBoard board = openBoard("P1");
    WINUSB_INTERFACE_HANDLE usb = board.usb.get();

    UCHAR on = TRUE;
    // The same sequence runs for both pipes: set the two flags, read the maximum transfer size
    // given by max-transfer, then set a timeout and read it back.
    for (UCHAR pipe : {outPipe, inPipe}) {
        EXPECT_TRUE(WinUsb_SetPipePolicy(usb, pipe, AUTO_CLEAR_STALL, 1, &on)) << GetLastError();
        EXPECT_TRUE(WinUsb_SetPipePolicy(usb, pipe, RAW_IO, 1, &on)) << GetLastError();
        ULONG maxTransfer = 0, length = sizeof maxTransfer;
        EXPECT_TRUE(WinUsb_GetPipePolicy(usb, pipe, MAXIMUM_TRANSFER_SIZE, &length, &maxTransfer)) << GetLastError();
        EXPECT_EQ(maxTransfer, 65536u);
        // GetPipePolicy writes back the length of the value: 4 for a ULONG.
        EXPECT_EQ(length, 4u);
        EXPECT_TRUE(setPipeTimeout(usb, pipe, 1000)) << GetLastError();
        ULONG timeout = 0;
        length = sizeof timeout;
        EXPECT_TRUE(WinUsb_GetPipePolicy(usb, pipe, PIPE_TRANSFER_TIMEOUT, &length, &timeout));
        EXPECT_EQ(timeout, 1000u);
    }
    UCHAR raw = 0;
    // RAW_IO is a one-byte value, so a length of 1 is enough.
    ULONG length = 1;
    EXPECT_TRUE(WinUsb_GetPipePolicy(usb, inPipe, RAW_IO, &length, &raw));
    EXPECT_EQ(raw, TRUE);

    ULONG small = 0;
    length = 2;
    // A two-byte buffer cannot hold the four-byte size, so the call fails with
    // ERROR_INSUFFICIENT_BUFFER.
    EXPECT_FALSE(WinUsb_GetPipePolicy(usb, inPipe, MAXIMUM_TRANSFER_SIZE, &length, &small));
    EXPECT_EQ(GetLastError(), DWORD{ERROR_INSUFFICIENT_BUFFER});
    EXPECT_FALSE(WinUsb_SetPipePolicy(usb, 0x83, RAW_IO, 1, &on));
    EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_PARAMETER}) << "a pipe the board lacks";
    EXPECT_FALSE(WinUsb_SetPipePolicy(usb, inPipe, PIPE_TRANSFER_TIMEOUT, 1, &on));
    EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_PARAMETER}) << "a timeout is four bytes";
}

TEST_F(WinUsbTest, ControlTransfersMoveDataBothWays)
{
    // fw=1.4 sets the version the board returns to request 2 at value 4 below.
    startHost({"serial=P1,fw=1.4"});
    OpenBoard board = openBoard("P1");
    WINUSB_INTERFACE_HANDLE usb = board.usb.get();

    UCHAR data[64];
    std::memset(data, 0xEE, sizeof data);
    ULONG transferred = 99;
    // A vendor request read from the device (type 0xC0): request 2, value 4, index 0, length 4.
    // The board answers four bytes, 1, 4, 0, 0 for fw=1.4.
    WINUSB_SETUP_PACKET version{0xC0, 2, 4, 0, 4};
    ASSERT_TRUE(WinUsb_ControlTransfer(usb, version, data, sizeof data, &transferred, nullptr)) << GetLastError();
    EXPECT_EQ(transferred, 4u);
    // Byte 4 still holds 0xEE: only the four bytes transferred were written, although the buffer
    // holds 64.
    EXPECT_EQ(std::vector<UCHAR>(data, data + 5), (std::vector<UCHAR>{1, 4, 0, 0, 0xEE}));

    UCHAR userId[5] = {'h', 'e', 'l', 'l', 'o'};
    // Writes five bytes with request 7 at value 0x40. Request 8 at the same value reads them back
    // below.
    ASSERT_TRUE(control(usb, false, 7, 0x40, userId, sizeof userId, &transferred)) << GetLastError();
    EXPECT_EQ(transferred, 5u);
    // The buffer is smaller than the request asks for: only what fits is read.
    WINUSB_SETUP_PACKET readUserId{0xC0, 8, 0x40, 0, 64};
    std::memset(data, 0, sizeof data);
    // The buffer length of 8 wins over the packet's 64. Past the five stored bytes the board
    // returns 0xFF, and data[8] staying 0 shows that nothing beyond 8 bytes was written.
    ASSERT_TRUE(WinUsb_ControlTransfer(usb, readUserId, data, 8, &transferred, nullptr)) << GetLastError();
    EXPECT_EQ(transferred, 8u);
    EXPECT_EQ(std::vector<UCHAR>(data, data + 9), (std::vector<UCHAR>{'h', 'e', 'l', 'l', 'o', 0xFF, 0xFF, 0xFF, 0}));

    transferred = 99;
    // transferred was set to 99 beforehand, so this check sees the failed call reset it to 0.
    EXPECT_FALSE(control(usb, true, 0x33, 0, data, 4, &transferred));
    EXPECT_EQ(GetLastError(), DWORD{ERROR_GEN_FAILURE}) << "an unknown request stalls";
    EXPECT_EQ(transferred, 0u);
}

// A board with the example design configured, opened, its IN pipe under a timeout.
class ConfiguredBoardTest : public WinUsbTest {
protected:
    // Without the example design the board leaves commands unanswered, as
    // ReadOnAnUnconfiguredBoardEndsAtThePipeTimeout shows. The IN timeout keeps a missing answer
    // from blocking a test.
    void SetUp() override
    {
        startHost({"serial=P1"});
        board = openBoard("P1");
        usb = board.usb.get();
        ASSERT_NO_FATAL_FAILURE(configureExampleDesign(usb));
        ASSERT_TRUE(setPipeTimeout(usb, inPipe, 2000));
    }

    // board holds the file and WinUSB handles for the whole test; usb is a plain copy of the
    // WinUSB handle.
    OpenBoard board;
    WINUSB_INTERFACE_HANDLE usb = nullptr;
};

TEST_F(ConfiguredBoardTest, RegisterWriteThenReadThroughThePipes)
{
    uint32_t value = 0xC0FFEE42;
    // A write command for four bytes at 0x100, padded to two transfer units with the value at the
    // start of the second.
    std::vector<UCHAR> unit = commandUnit(true, 0x100, 4);
    unit.resize(2 * transferUnit);
    std::memcpy(unit.data() + transferUnit, &value, 4);
    ULONG moved = 0;
    ASSERT_TRUE(WinUsb_WritePipe(usb, outPipe, unit.data(), static_cast<ULONG>(unit.size()), &moved, nullptr));
    // Both units are taken in one WritePipe call.
    EXPECT_EQ(moved, 2 * transferUnit);

    // A read command is a single unit. Its answer comes back as one full unit on the IN pipe, with
    // the value in its first four bytes.
    std::vector<UCHAR> command = commandUnit(false, 0x100, 4);
    ASSERT_TRUE(WinUsb_WritePipe(usb, outPipe, command.data(), static_cast<ULONG>(command.size()), &moved, nullptr));
    std::vector<UCHAR> answer(transferUnit, 0xEE);
    moved = 0;
    ASSERT_TRUE(WinUsb_ReadPipe(usb, inPipe, answer.data(), static_cast<ULONG>(answer.size()), &moved, nullptr))
        << GetLastError();
    EXPECT_EQ(moved, transferUnit);
    uint32_t readBack = 0;
    std::memcpy(&readBack, answer.data(), 4);
    EXPECT_EQ(readBack, value);
}

TEST_F(ConfiguredBoardTest, AWriteLongerThanOneMessageIsRefusedAndTheHandleGoesOn)
{
    // Its length once wrapped to a few bytes, and the host took the caller's data for requests.
    std::vector<UCHAR> buffer(16);
    ULONG moved = 99;
    // A length of 0xFFFFFFFF over a 16-byte buffer must be refused before any byte moves, and
    // moved goes from 99 to 0.
    EXPECT_FALSE(WinUsb_WritePipe(usb, outPipe, buffer.data(), 0xFFFFFFFF, &moved, nullptr));
    EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_PARAMETER});
    EXPECT_EQ(moved, 0u);
    const std::vector<UCHAR> value = {1, 2, 3, 4};
    // SIZE_MAX is larger than any block, so each block goes as one piece. The round trip shows the
    // handle still works after the refusal.
    writeBlock(usb, 0x200, value, SIZE_MAX);
    EXPECT_EQ(readBlock(usb, 0x200, 4, SIZE_MAX), value);
}

TEST_F(ConfiguredBoardTest, ChunkedTransfersCarryEveryByte)
{
    // Three units plus 100 bytes, so the length is not a whole number of units. iota from 7 gives
    // consecutive byte values that wrap at 256.
    std::vector<UCHAR> pattern(3 * transferUnit + 100);
    std::iota(pattern.begin(), pattern.end(), UCHAR{7});
    // 1024 and 3000 split the block into several pieces with a short last one. 5 units is larger
    // than the block, so it goes in one piece.
    for (std::size_t chunk : {std::size_t{1024}, std::size_t{3000}, 5 * transferUnit}) {
        // The three rounds start at different addresses, for example 4096 for chunk 1024.
        uint32_t address = static_cast<uint32_t>(chunk) * 4;
        writeBlock(usb, address, pattern, chunk);
        EXPECT_EQ(readBlock(usb, address, static_cast<uint32_t>(pattern.size()), chunk), pattern) << "chunk " << chunk;
    }
}

TEST_F(ConfiguredBoardTest, ResetPipeDropsQueuedDataAndTheReadTimesOut)
{
    std::vector<UCHAR> command = commandUnit(false, 0, 4);
    ULONG moved = 0;
    ASSERT_TRUE(WinUsb_WritePipe(usb, outPipe, command.data(), static_cast<ULONG>(command.size()), &moved, nullptr));
    // The answer to the read command is queued, and resetting the IN pipe drops it.
    ASSERT_TRUE(WinUsb_ResetPipe(usb, inPipe)) << GetLastError();
    // A short timeout, so the read on the emptied pipe fails fast.
    ASSERT_TRUE(setPipeTimeout(usb, inPipe, 50));
    std::vector<UCHAR> answer(transferUnit);
    moved = 77;
    EXPECT_FALSE(WinUsb_ReadPipe(usb, inPipe, answer.data(), static_cast<ULONG>(answer.size()), &moved, nullptr));
    // A timeout shows as ERROR_SEM_TIMEOUT, with moved set to 0.
    EXPECT_EQ(GetLastError(), DWORD{ERROR_SEM_TIMEOUT});
    EXPECT_EQ(moved, 0u);
    // The host ended the wait itself, so the connection stays good.
    ASSERT_TRUE(setPipeTimeout(usb, inPipe, 2000));
    // After the timeout a new command still gets its four bytes back.
    EXPECT_EQ(readBlock(usb, 0, 4, transferUnit).size(), 4u);
    // The OUT pipe can be reset as well.
    EXPECT_TRUE(WinUsb_ResetPipe(usb, outPipe)) << GetLastError();
}

TEST_F(WinUsbTest, ReadOnAnUnconfiguredBoardEndsAtThePipeTimeout)
{
    startHost({"serial=P1"});
    OpenBoard board = openBoard("P1");
    ASSERT_TRUE(setPipeTimeout(board.usb.get(), inPipe, 50));
    std::vector<UCHAR> command = commandUnit(false, 0, 4);
    ULONG moved = 0;
    ASSERT_TRUE(WinUsb_WritePipe(board.usb.get(), outPipe, command.data(), static_cast<ULONG>(command.size()),
                                 &moved, nullptr));
    std::vector<UCHAR> answer(transferUnit);
    moved = 77;
    // With no design configured nothing answers the command, so the read waits out the 50 ms
    // timeout.
    EXPECT_FALSE(WinUsb_ReadPipe(board.usb.get(), inPipe, answer.data(), static_cast<ULONG>(answer.size()), &moved,
                                 nullptr));
    EXPECT_EQ(GetLastError(), DWORD{ERROR_SEM_TIMEOUT});
    EXPECT_EQ(moved, 0u);
}

TEST_F(WinUsbTest, ABoardOpensOnlyOnce)
{
    startHost({"serial=P1", "serial=P2"});
    FileHandle first = openFile(boardPath("P1"));
    ASSERT_TRUE(first);
    // A second open of a board that is already open is refused with ERROR_ACCESS_DENIED, not
    // shared.
    EXPECT_FALSE(openFile(boardPath("P1")));
    EXPECT_EQ(GetLastError(), DWORD{ERROR_ACCESS_DENIED});
    first.reset();
    EXPECT_TRUE(openFile(boardPath("P1"))) << "closing released it";

    // A board the host holds gives the same error as one held by our own open, until the hold is
    // lifted.
    hostControl("hold P2 on");
    EXPECT_FALSE(openFile(boardPath("P2")));
    EXPECT_EQ(GetLastError(), DWORD{ERROR_ACCESS_DENIED});
    hostControl("hold P2 off");
    EXPECT_TRUE(openFile(boardPath("P2")));

    // A serial with no board gives ERROR_FILE_NOT_FOUND, unlike the busy case.
    EXPECT_FALSE(openFile(boardPath("NOPE")));
    EXPECT_EQ(GetLastError(), DWORD{ERROR_FILE_NOT_FOUND});
}

// Every WinUSB call on an open board, each with its own buffers, for the tables below.
struct UsbCalls {
    // Stores only the handle. The buffers are members, so whatever the calls write outlives each
    // lambda.
    explicit UsbCalls(WINUSB_INTERFACE_HANDLE usb) : usb(usb) {}

    // The calls in the fixed order that walkBoard numbers from step 2. Each lambda captures this,
    // so the UsbCalls object must outlive the list it returns.
    std::vector<std::pair<const char*, std::function<BOOL()>>> all()
    {
        return {
            {"WinUsb_QueryInterfaceSettings", [this] { return WinUsb_QueryInterfaceSettings(usb, 0, &descriptor); }},
            {"WinUsb_QueryPipe", [this] { return WinUsb_QueryPipe(usb, 0, 0, &pipe); }},
            {"WinUsb_SetPipePolicy", [this] { return setPipeTimeout(usb, inPipe, 2000); }},
            {"WinUsb_GetPipePolicy",
             [this] {
                 // Set again before each call, because GetPipePolicy overwrites length.
                 length = 4;
                 return WinUsb_GetPipePolicy(usb, inPipe, MAXIMUM_TRANSFER_SIZE, &length, &value);
             }},
            {"WinUsb_ControlTransfer", [this] { return control(usb, true, 2, 4, buffer.data(), 4, &moved); }},
            {"WinUsb_WritePipe",
             [this] {
                 // Built afresh for each call, so every write sends a new read command, whose
                 // answer the ReadPipe entry then takes.
                 command = commandUnit(false, 0, 4);
                 return WinUsb_WritePipe(usb, outPipe, command.data(), static_cast<ULONG>(command.size()), &moved,
                                         nullptr);
             }},
            {"WinUsb_ReadPipe",
             [this] {
                 // Reads one transfer unit, the size of a command's answer.
                 return WinUsb_ReadPipe(usb, inPipe, buffer.data(), static_cast<ULONG>(buffer.size()), &moved, nullptr);
             }},
            {"WinUsb_ResetPipe", [this] { return WinUsb_ResetPipe(usb, outPipe); }},
        };
    }

    WINUSB_INTERFACE_HANDLE usb;
    USB_INTERFACE_DESCRIPTOR descriptor{};
    WINUSB_PIPE_INFORMATION pipe{};
    ULONG length = 0, value = 0, moved = 0;
    std::vector<UCHAR> command;
    // One transfer unit, enough for both the four-byte control read and a pipe answer.
    std::vector<UCHAR> buffer = std::vector<UCHAR>(transferUnit);
};

// Runs every call in UsbCalls and expects each to fail with the same error.
void expectEveryCallFails(WINUSB_INTERFACE_HANDLE usb, DWORD error)
{
    UsbCalls calls(usb);
    for (const auto& [name, call] : calls.all()) {
        // Cleared first, so an error left over from the previous call cannot pass for this one.
        SetLastError(0);
        EXPECT_FALSE(call()) << name;
        EXPECT_EQ(GetLastError(), error) << name;
    }
}

TEST_F(WinUsbTest, DetachedBoardFailsEveryFurtherCall)
{
    startHost({"serial=P1", "serial=P2"});
    OpenBoard board = openBoard("P1");
    // After a detach the open handles remain, but every call on them fails with
    // ERROR_DEVICE_NOT_CONNECTED and the path no longer opens.
    hostControl("detach P1");
    expectEveryCallFails(board.usb.get(), ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_FALSE(openFile(boardPath("P1")));
    EXPECT_EQ(GetLastError(), DWORD{ERROR_FILE_NOT_FOUND});
    // Freeing and closing still succeed on the detached board. release keeps board from freeing
    // the handles a second time.
    EXPECT_TRUE(WinUsb_Free(board.usb.release()));
    EXPECT_TRUE(CloseHandle(board.file.release()));
    OpenBoard other = openBoard("P2");
    UsbCalls stillFine(other.usb.get());
    // The first call, WinUsb_QueryInterfaceSettings, still succeeds on P2.
    EXPECT_TRUE(stillFine.all().front().second()) << "the other board is untouched";
}

TEST_F(WinUsbTest, ClosingTheFileInvalidatesItsWinUsbHandle)
{
    startHost({"serial=P1"});
    OpenBoard board = openBoard("P1");
    // The WinUSB handle is taken out of board so it can be used after its file is closed.
    WINUSB_INTERFACE_HANDLE usb = board.usb.release();
    EXPECT_TRUE(CloseHandle(board.file.release()));
    expectEveryCallFails(usb, ERROR_INVALID_HANDLE);
    EXPECT_TRUE(WinUsb_Free(usb));
    // A second free of the same handle fails with ERROR_INVALID_HANDLE.
    EXPECT_FALSE(WinUsb_Free(usb));
    EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_HANDLE});
    EXPECT_TRUE(openFile(boardPath("P1"))) << "the board was released";
}

TEST_F(WinUsbTest, RefusesOverlappedIoAndMissingPointers)
{
    startHost({"serial=P1"});
    OpenBoard board = openBoard("P1");
    WINUSB_INTERFACE_HANDLE usb = board.usb.get();
    // An OVERLAPPED, even a zeroed one, makes each of the three transfer calls refuse with
    // ERROR_NOT_SUPPORTED.
    OVERLAPPED overlapped{};
    UCHAR data[8] = {};
    ULONG moved = 0, length = 4;
    WINUSB_SETUP_PACKET version{0xC0, 2, 4, 0, 4};
    const std::pair<const char*, std::function<BOOL()>> notSupported[] = {
        {"WinUsb_ControlTransfer", [&] { return WinUsb_ControlTransfer(usb, version, data, 4, &moved, &overlapped); }},
        {"WinUsb_ReadPipe", [&] { return WinUsb_ReadPipe(usb, inPipe, data, 8, &moved, &overlapped); }},
        {"WinUsb_WritePipe", [&] { return WinUsb_WritePipe(usb, outPipe, data, 8, &moved, &overlapped); }},
    };
    for (const auto& [name, call] : notSupported) {
        EXPECT_FALSE(call()) << name;
        EXPECT_EQ(GetLastError(), DWORD{ERROR_NOT_SUPPORTED}) << name;
    }
    // Each entry leaves out one required pointer, and each must fail with ERROR_INVALID_PARAMETER.
    const std::pair<const char*, std::function<BOOL()>> missing[] = {
        {"WinUsb_Initialize", [&] { return WinUsb_Initialize(board.file.get(), nullptr); }},
        {"WinUsb_QueryInterfaceSettings", [&] { return WinUsb_QueryInterfaceSettings(usb, 0, nullptr); }},
        {"WinUsb_QueryPipe", [&] { return WinUsb_QueryPipe(usb, 0, 0, nullptr); }},
        {"WinUsb_SetPipePolicy", [&] { return WinUsb_SetPipePolicy(usb, inPipe, RAW_IO, 1, nullptr); }},
        {"WinUsb_GetPipePolicy value", [&] { return WinUsb_GetPipePolicy(usb, inPipe, RAW_IO, &length, nullptr); }},
        {"WinUsb_GetPipePolicy length", [&] { return WinUsb_GetPipePolicy(usb, inPipe, RAW_IO, nullptr, data); }},
        {"WinUsb_ControlTransfer", [&] { return WinUsb_ControlTransfer(usb, version, nullptr, 4, &moved, nullptr); }},
        {"WinUsb_ReadPipe", [&] { return WinUsb_ReadPipe(usb, inPipe, nullptr, 8, &moved, nullptr); }},
        {"WinUsb_WritePipe", [&] { return WinUsb_WritePipe(usb, outPipe, nullptr, 8, &moved, nullptr); }},
    };
    for (const auto& [name, call] : missing) {
        EXPECT_FALSE(call()) << name;
        EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_PARAMETER}) << name;
    }
    // Nothing of that reached the host: the board still answers.
    EXPECT_TRUE(WinUsb_ControlTransfer(usb, version, data, 4, &moved, nullptr));
    EXPECT_EQ(moved, 4u);
}

TEST_F(WinUsbTest, StoppedHostEndsEveryCallAndLeavesAMachineWithoutBoards)
{
    startHost({"serial=P1"});
    OpenBoard board = openBoard("P1");
    SetHandle set = openSet();
    ASSERT_TRUE(set);
    // A read that would wait forever on the unconfigured board.
    ASSERT_TRUE(setPipeTimeout(board.usb.get(), inPipe, 0));
    std::vector<UCHAR> command = commandUnit(false, 0, 4);
    ULONG moved = 0;
    ASSERT_TRUE(WinUsb_WritePipe(board.usb.get(), outPipe, command.data(), static_cast<ULONG>(command.size()), &moved,
                                 nullptr));
    DWORD readError = 0;
    // The reader blocks in ReadPipe. readError stays 0 unless the read fails, and joining before
    // the check makes its write visible here.
    std::thread reader([&] {
        std::vector<UCHAR> data(transferUnit);
        ULONG got = 0;
        if (!WinUsb_ReadPipe(board.usb.get(), inPipe, data.data(), static_cast<ULONG>(data.size()), &got, nullptr))
            readError = GetLastError();
    });
    // Stopping the host must wake the blocked read with ERROR_DEVICE_NOT_CONNECTED; if it did not,
    // join would never return.
    stopHost();
    reader.join();
    EXPECT_EQ(readError, DWORD{ERROR_DEVICE_NOT_CONNECTED});
    // The board's handles then fail every call with the same error.
    expectEveryCallFails(board.usb.get(), ERROR_DEVICE_NOT_CONNECTED);
    SP_DEVICE_INTERFACE_DATA interface{};
    interface.cbSize = sizeof interface;
    // A set opened before the stop fails to enumerate with that same error, rather than reporting
    // an empty list.
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set.get(), nullptr, &boardInterface, 0, &interface));
    EXPECT_EQ(GetLastError(), DWORD{ERROR_DEVICE_NOT_CONNECTED});

    EXPECT_FALSE(openFile(boardPath("P1")));
    EXPECT_EQ(GetLastError(), DWORD{ERROR_FILE_NOT_FOUND});
    // A set opened after the stop succeeds but holds nothing.
    SetHandle empty = openSet();
    ASSERT_TRUE(empty);
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(empty.get(), nullptr, &boardInterface, 0, &interface));
    EXPECT_EQ(GetLastError(), DWORD{ERROR_NO_MORE_ITEMS});
}

// The calls of opening and using a configured board, in order; gives the step that failed (-1:
// none) and its error. Step 0 is CreateFileA, step 1 WinUsb_Initialize, then the calls of UsbCalls.
std::pair<int, DWORD> walkBoard(const std::string& serial)
{
    // Step 0: opening the board's file.
    FileHandle file = openFile(boardPath(serial));
    if (!file)
        return {0, GetLastError()};
    WINUSB_INTERFACE_HANDLE raw = nullptr;
    // Step 1. raw goes into UsbHandle before any later return, and file is declared first, so it
    // is destroyed after the WinUSB handle.
    if (!WinUsb_Initialize(file.get(), &raw))
        return {1, GetLastError()};
    UsbHandle usb(raw);
    // UsbCalls only borrows raw; usb above holds it.
    UsbCalls calls(raw);
    int step = 2;
    // Steps count from 2 in UsbCalls order; for example ReadPipe is the seventh call, so it is
    // step 8.
    for (const auto& named : calls.all()) {
        if (!named.second())
            return {step, GetLastError()};
        ++step;
    }
    return {-1, ERROR_SUCCESS};
}

struct UsbFault {
    // A host fault rule: its kind, optionally followed by filters such as pipe=0x86, sent ahead of
    // " error=<n>".
    const char* rule;
    int step;
    DWORD error;
};

// One board with the example design configured, closed again.
class ConfiguredHostTest : public HostTest {
protected:
    // The example design is configured once, so each walk can reach the read. The board closes
    // when SetUp ends, so every test opens P1 again itself.
    void SetUp() override
    {
        startHost({"serial=P1"});
        OpenBoard board = openBoard("P1");
        ASSERT_NO_FATAL_FAILURE(configureExampleDesign(board.usb.get()));
    }
};

class UsbFaultTest : public ConfiguredHostTest, public ::testing::WithParamInterface<UsbFault> {};

TEST_P(UsbFaultTest, ReachesItsCallWithItsError)
{
    const UsbFault& fault = GetParam();
    // A clean walk first shows the configured board passes every step.
    ASSERT_EQ(walkBoard("P1"), std::make_pair(-1, DWORD{ERROR_SUCCESS}));
    hostControl("fault "s + fault.rule + " error=" + std::to_string(fault.error));
    EXPECT_EQ(walkBoard("P1"), std::make_pair(fault.step, fault.error));
    EXPECT_EQ(walkBoard("P1"), std::make_pair(-1, DWORD{ERROR_SUCCESS})) << "one call only";
}

// Steps 0 to 9 each appear once, covering every call of walkBoard. The injected errors all differ,
// so a fault hitting the wrong call would not match.
INSTANTIATE_TEST_SUITE_P(
    EveryKind, UsbFaultTest,
    ::testing::Values(UsbFault{"OpenDevice", 0, ERROR_SHARING_VIOLATION},
                      UsbFault{"WinUsbInitialize", 1, ERROR_NOT_ENOUGH_MEMORY},
                      UsbFault{"QueryInterface", 2, ERROR_INVALID_FUNCTION},
                      UsbFault{"QueryPipe", 3, ERROR_NOT_FOUND},
                      UsbFault{"SetPipePolicy policy=3", 4, ERROR_INVALID_PARAMETER},
                      UsbFault{"GetPipePolicy pipe=0x86", 5, ERROR_NOT_SUPPORTED},
                      UsbFault{"ControlTransfer request=2", 6, ERROR_GEN_FAILURE},
                      UsbFault{"WritePipe pipe=0x02", 7, ERROR_SEM_TIMEOUT},
                      UsbFault{"ReadPipe", 8, ERROR_IO_PENDING},
                      UsbFault{"ResetPipe", 9, ERROR_DEVICE_NOT_CONNECTED}),
    [](const auto& info) {
        // Test names stop at the first space, because gtest names cannot hold the filter text.
        // "SetPipePolicy policy=3" becomes SetPipePolicy, and a rule with no space is kept whole,
        // since find returns npos.
        std::string name = info.param.rule;
        return name.substr(0, name.find(' '));
    });

TEST_F(ConfiguredHostTest, ShortControlAnswerSucceedsWithTheBytesGiven)
{
    OpenBoard board = openBoard("P1");
    // short=2 makes the next control answer two bytes long.
    hostControl("fault ControlTransfer short=2");
    UCHAR data[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    ULONG moved = 0;
    // A short answer still counts as success: moved is 2 and data[2] keeps its 0xEE.
    ASSERT_TRUE(control(board.usb.get(), true, 2, 4, data, 4, &moved)) << GetLastError();
    EXPECT_EQ(moved, 2u);
    EXPECT_EQ(data[2], 0xEE);
}

TEST_F(ConfiguredHostTest, BoardDroppedDuringAWriteReportsWhatWasTaken)
{
    OpenBoard board = openBoard("P1");
    // drop makes the host lose the board partway through the next write.
    hostControl("fault WritePipe drop");
    std::vector<UCHAR> data(4 * transferUnit);
    ULONG moved = 0;
    EXPECT_FALSE(WinUsb_WritePipe(board.usb.get(), outPipe, data.data(), static_cast<ULONG>(data.size()), &moved,
                                  nullptr));
    EXPECT_EQ(GetLastError(), DWORD{ERROR_DEVICE_NOT_CONNECTED});
    // Although the write fails, moved reports the two units taken before the drop, out of four
    // sent.
    EXPECT_EQ(moved, 2 * transferUnit);
    // After the drop the handle fails every call, just like a detached one.
    expectEveryCallFails(board.usb.get(), ERROR_DEVICE_NOT_CONNECTED);
}

}  // namespace

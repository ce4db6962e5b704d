/*
 * Builds the shared test helpers. It turns serials into board interface paths and opens files and
 * device sets into RAII handles that hold null on failure. It also frames the board's block
 * protocol as one 8,192-byte command unit followed by the data, padded to whole units. writeBlock
 * and readBlock both begin with commandUnit and move the stream through the out and in pipes in
 * pieces of the size the caller chooses. listBoards opens the interface set, walks it index by
 * index, checks each size query as it goes, and reads a fixed list of registry properties for
 * every device through readProperty. HostTest keeps one simulated host per test in a shared
 * pointer that TearDown releases.
 */
#include "PlatformTestSupport.h"

#include "SimHost.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace platformtest {

std::string boardPath(const std::string& serial, const char* vidPid)
{
    return std::string("\\\\?\\usb#") + vidPid + "#" + serial + "#{3b9fb65e-45c1-4431-8971-a8b652c4b818}";
}

FileHandle openFile(const std::string& path)
{
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    // INVALID_HANDLE_VALUE becomes null, so the handle's bool test means success and FileCloser
    // never runs on the failure value.
    return FileHandle(h == INVALID_HANDLE_VALUE ? nullptr : h);
}

SetHandle openSet(const GUID& guid)
{
    HDEVINFO h = SetupDiGetClassDevsA(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    // Same mapping for the set, so SetDestroyer only ever sees a set that was really opened.
    return SetHandle(h == INVALID_HANDLE_VALUE ? nullptr : h);
}

// Failures are recorded with EXPECT rather than ASSERT, so the caller always gets a board back,
// possibly with empty members, and can decide whether to go on.
OpenBoard openBoard(const std::string& serial)
{
    OpenBoard board;
    board.file = openFile(boardPath(serial));
    EXPECT_TRUE(board.file) << "CreateFileA failed with " << GetLastError();
    WINUSB_INTERFACE_HANDLE usb = nullptr;
    // WinUsb_Initialize is tried only on a file that opened, and the raw handle is wrapped only
    // after success, so UsbFreer never sees a handle that failed.
    if (board.file && WinUsb_Initialize(board.file.get(), &usb))
        board.usb.reset(usb);
    EXPECT_TRUE(board.usb) << "WinUsb_Initialize failed with " << GetLastError();
    return board;
}

BOOL control(WINUSB_INTERFACE_HANDLE usb, bool in, UCHAR request, USHORT value, UCHAR* data, USHORT length,
             ULONG* transferred)
{
    // 0xC0 and 0x40 are the standard USB request types for a vendor request to the device,
    // device-to-host and host-to-device. The index is always 0, and the setup packet's length
    // equals the buffer length passed on.
    WINUSB_SETUP_PACKET setup{static_cast<UCHAR>(in ? 0xC0 : 0x40), request, value, 0, length};
    return WinUsb_ControlTransfer(usb, setup, data, length, transferred, nullptr);
}

BOOL setPipeTimeout(WINUSB_INTERFACE_HANDLE usb, UCHAR pipe, ULONG milliseconds)
{
    // The timeout policy takes its ULONG by address, so the parameter's own storage is handed over
    // for the length of the call.
    return WinUsb_SetPipePolicy(usb, pipe, PIPE_TRANSFER_TIMEOUT, sizeof milliseconds, &milliseconds);
}

std::vector<UCHAR> commandUnit(bool write, uint32_t address, uint32_t length)
{
    std::vector<UCHAR> unit(transferUnit);
    // Bits 0 to 29 hold the length, bit 30 is always set and bit 31 marks a write, so lengths must
    // stay below 2^30. For example, a 100-byte write gives 0xC0000064.
    uint32_t word0 = length | (1u << 30) | (write ? 1u << 31 : 0u);
    // Both words are copied in host byte order into the first eight bytes; the rest of the unit
    // stays zero.
    std::memcpy(unit.data(), &word0, 4);
    std::memcpy(unit.data() + 4, &address, 4);
    return unit;
}

namespace {

// Mirrors the bit order of a byte: 0x01 becomes 0x80 and 0xAA becomes 0x55, while 0xFF stays 0xFF.
UCHAR reverseBits(UCHAR b)
{
    UCHAR r = 0;
    for (int bit = 0; bit < 8; ++bit)
        if (b & (1u << bit))
            r |= static_cast<UCHAR>(0x80u >> bit);
    return r;
}

}  // namespace

void writeBlock(WINUSB_INTERFACE_HANDLE usb, uint32_t address, const std::vector<UCHAR>& data,
                std::size_t chunk)
{
    std::vector<UCHAR> stream = commandUnit(true, address, static_cast<uint32_t>(data.size()));
    stream.insert(stream.end(), data.begin(), data.end());
    // The data is padded with zeros to whole units after the command unit. Ten data bytes give
    // 8,192 + 8,192 = 16,384 bytes, and an empty block sends just the command unit.
    stream.resize(transferUnit + (data.size() + transferUnit - 1) / transferUnit * transferUnit);
    // The last piece may be shorter than the rest. For example, 16,384 bytes in chunks of 5,000 go
    // as 5,000, 5,000, 5,000 and 1,384.
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
        ULONG piece = static_cast<ULONG>(std::min(chunk, stream.size() - at)), moved = 0;
        // ASSERT inside a void function returns from writeBlock at the first failed or short
        // write, so nothing after that point is sent.
        ASSERT_TRUE(WinUsb_WritePipe(usb, outPipe, stream.data() + at, piece, &moved, nullptr)) << GetLastError();
        ASSERT_EQ(moved, piece);
    }
}

std::vector<UCHAR> readBlock(WINUSB_INTERFACE_HANDLE usb, uint32_t address, uint32_t size, std::size_t chunk)
{
    std::vector<UCHAR> command = commandUnit(false, address, size);
    ULONG moved = 0;
    EXPECT_TRUE(WinUsb_WritePipe(usb, outPipe, command.data(), static_cast<ULONG>(command.size()), &moved, nullptr));
    // Sized up to whole units, because the board answers with whole units; the result is cut back
    // to the requested size before it is returned.
    std::vector<UCHAR> data((size + transferUnit - 1) / transferUnit * transferUnit);
    // The loop advances by what each read actually moved, so a short read is followed by another
    // read for the remainder of the buffer.
    for (std::size_t at = 0; at < data.size(); at += moved) {
        ULONG piece = static_cast<ULONG>(std::min(chunk, data.size() - at));
        moved = 0;
        if (!WinUsb_ReadPipe(usb, inPipe, data.data() + at, piece, &moved, nullptr)) {
            ADD_FAILURE() << "ReadPipe failed with " << GetLastError();
            break;
        }
    }
    // After a failed read, the part of the buffer never filled stays zero in the result.
    data.resize(size);
    return data;
}

namespace {

// The properties read for every listed device, in this order; Listed::properties is keyed by these
// values.
const DWORD listedProperties[] = {SPDRP_LOCATION_INFORMATION, SPDRP_FRIENDLYNAME, SPDRP_DEVICEDESC,
                                  SPDRP_DRIVER, SPDRP_HARDWAREID};

// A property read with the two-call size pattern; empty when the device lacks it.
std::optional<Property> readProperty(HDEVINFO set, SP_DEVINFO_DATA& device, DWORD property)
{
    // 0x7777 is a sentinel that shows whether a refused size query wrote the size.
    DWORD required = 0x7777;
    DWORD type = 0;
    if (!SetupDiGetDeviceRegistryPropertyA(set, &device, property, &type, nullptr, 0, &required)) {
        // ERROR_INVALID_DATA means the device lacks the property. Any other failure is expected to
        // be the size report, and a first call that succeeds falls through with its size as well.
        if (GetLastError() == ERROR_INVALID_DATA) {
            EXPECT_EQ(required, 0x7777u) << "an absent property leaves the size alone";
            return std::nullopt;
        }
        EXPECT_EQ(GetLastError(), DWORD{ERROR_INSUFFICIENT_BUFFER});
    }
    // Holds exactly the reported number of bytes, so a string value keeps its terminators and
    // Property comparisons include them.
    std::string value(required, '\0');
    DWORD typeAgain = 0;
    EXPECT_TRUE(SetupDiGetDeviceRegistryPropertyA(set, &device, property, &typeAgain,
                                                  reinterpret_cast<BYTE*>(value.data()), required, nullptr))
        << GetLastError();
    // The type from the second read must match the type from the size query.
    EXPECT_EQ(typeAgain, type);
    return Property{type, value};
}

}  // namespace

SP_DEVICE_INTERFACE_DATA interfaceData()
{
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    return data;
}

SP_DEVINFO_DATA deviceData()
{
    SP_DEVINFO_DATA data{};
    data.cbSize = sizeof data;
    return data;
}

std::vector<Listed> listBoards()
{
    std::vector<Listed> listed;
    // If the set cannot be opened, the failure is recorded and the result is an empty list.
    SetHandle set = openSet();
    EXPECT_TRUE(set) << GetLastError();
    if (!set)
        return listed;
    SP_DEVICE_INTERFACE_DATA interface = interfaceData();
    // The walk ends at the first index that fails; the check after the loop requires that failure
    // to be ERROR_NO_MORE_ITEMS and not some other error.
    for (DWORD index = 0; SetupDiEnumDeviceInterfaces(set.get(), nullptr, &boardInterface, index, &interface);
         ++index) {
        EXPECT_TRUE(std::memcmp(&interface.InterfaceClassGuid, &boardInterface, sizeof(GUID)) == 0);
        EXPECT_EQ(interface.Flags, DWORD{SPINT_ACTIVE});
        DWORD required = 0;
        // The first detail call, with no buffer, is expected to fail while reporting the size it
        // needs.
        EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set.get(), &interface, nullptr, 0, &required, nullptr));
        std::vector<char> buffer(required);
        auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(buffer.data());
        // cbSize is the fixed size of the struct, not the size of the buffer, as SetupAPI requires
        // for the detail data.
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        SP_DEVINFO_DATA device = deviceData();
        EXPECT_TRUE(SetupDiGetDeviceInterfaceDetailA(set.get(), &interface, detail, required, nullptr, &device))
            << GetLastError();

        Listed entry;
        entry.path = detail->DevicePath;
        // The required size must be exactly the header up to DevicePath, plus the path, plus its
        // terminator.
        EXPECT_EQ(required, offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) + entry.path.size() + 1);
        for (DWORD property : listedProperties)
            entry.properties[property] = readProperty(set.get(), device, property);

        SP_DEVINFO_DATA element = deviceData();
        // The device element at the same index must be the same device as the interface's element,
        // matched by DevInst and class.
        EXPECT_TRUE(SetupDiEnumDeviceInfo(set.get(), index, &element)) << GetLastError();
        EXPECT_EQ(element.DevInst, device.DevInst) << "interface and element of one index are one device";
        EXPECT_TRUE(std::memcmp(&element.ClassGuid, &device.ClassGuid, sizeof(GUID)) == 0);
        DWORD idSize = 0;
        EXPECT_FALSE(SetupDiGetDeviceInstanceIdA(set.get(), &element, nullptr, 0, &idSize));
        EXPECT_EQ(GetLastError(), DWORD{ERROR_INSUFFICIENT_BUFFER});
        std::vector<char> id(idSize);
        EXPECT_TRUE(SetupDiGetDeviceInstanceIdA(set.get(), &element, id.data(), idSize, nullptr)) << GetLastError();
        entry.instanceId = id.data();
        // The reported size counts the terminator, so it is one more than the length of the
        // string.
        EXPECT_EQ(idSize, entry.instanceId.size() + 1);
        listed.push_back(entry);
    }
    EXPECT_EQ(GetLastError(), DWORD{ERROR_NO_MORE_ITEMS});
    return listed;
}

void configureExampleDesign(WINUSB_INTERFACE_HANDLE usb)
{
    // The design is 32 bytes of 0xFF, then eight marker bytes (four fixed values and the letters
    // E, X, D, S), then 16 more bytes of 0xFF: 56 bytes in all.
    std::vector<UCHAR> design(32, 0xFF);
    for (int b : {0xAA, 0x99, 0x55, 0x66, int{'E'}, int{'X'}, int{'D'}, int{'S'}})
        design.push_back(static_cast<UCHAR>(b));
    design.resize(design.size() + 16, 0xFF);
    // Every byte is bit-reversed before it is sent.
    std::transform(design.begin(), design.end(), design.begin(), reverseBits);

    UCHAR status = 0;
    ULONG count = 0;
    // Vendor request 4 reads one status byte, which must be 1 before the design goes out. Vendor
    // request 5 afterwards must also give 1.
    ASSERT_TRUE(control(usb, true, 4, 0, &status, 1, &count)) << GetLastError();
    ASSERT_EQ(status, 1) << "InitB";
    // The whole design is sent in one WritePipe call on the out pipe, and every byte must be
    // taken.
    ASSERT_TRUE(WinUsb_WritePipe(usb, outPipe, design.data(), static_cast<ULONG>(design.size()), &count, nullptr))
        << GetLastError();
    ASSERT_EQ(count, design.size());
    ASSERT_TRUE(control(usb, true, 5, 0, &status, 1, &count)) << GetLastError();
    ASSERT_EQ(status, 1) << "Done";
}

// Keeps the simulated host's type out of the header; its constructor starts a host with the given
// boards.
struct HostTest::Host {
    explicit Host(const std::vector<std::string>& boards) : host(boards) {}
    simhost::testing::SimHost host;
};

void HostTest::startHost(const std::vector<std::string>& boards)
{
    // Replacing the pointer destroys any host that this test started earlier.
    host = std::make_shared<Host>(boards);
}

std::string HostTest::hostControl(const std::string& command)
{
    return host->host.control(command);
}

void HostTest::stopHost()
{
    // Stops the host without destroying it; the Host object stays alive until TearDown.
    host->host.host().stop();
}

void HostTest::TearDown()
{
    // Ends the host. In a test that never called startHost the pointer is already null, and reset
    // accepts that.
    host.reset();
}

}  // namespace platformtest

// Holders and helpers that the stand-in's tests share: RAII for every Win32 handle, a simulated
// host per test, and just enough of the board protocol to move data.
#pragma once

#include <setupapi.h>
#include <winusb.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platformtest {

struct FileCloser {
    void operator()(HANDLE h) const { CloseHandle(h); }
};
struct UsbFreer {
    void operator()(WINUSB_INTERFACE_HANDLE h) const { WinUsb_Free(h); }
};
struct SetDestroyer {
    void operator()(HDEVINFO h) const { SetupDiDestroyDeviceInfoList(h); }
};
using FileHandle = std::unique_ptr<void, FileCloser>;
using UsbHandle = std::unique_ptr<void, UsbFreer>;
using SetHandle = std::unique_ptr<void, SetDestroyer>;

constexpr GUID boardInterface = {0x3B9FB65E, 0x45C1, 0x4431, {0x89, 0x71, 0xA8, 0xB6, 0x52, 0xC4, 0xB8, 0x18}};
constexpr UCHAR outPipe = 0x02;
constexpr UCHAR inPipe = 0x86;
constexpr std::size_t transferUnit = 8192;

std::string boardPath(const std::string& serial, const char* vidPid = "vid_2a9d&pid_7e41");

// CreateFileA as the core library calls it; empty on failure (the last error tells why).
FileHandle openFile(const std::string& path);
SetHandle openSet(const GUID& guid = boardInterface);

// An opened board with its WinUSB handle.
struct OpenBoard {
    FileHandle file;
    UsbHandle usb;
};
OpenBoard openBoard(const std::string& serial);

BOOL control(WINUSB_INTERFACE_HANDLE usb, bool in, UCHAR request, USHORT value, UCHAR* data,
             USHORT length, ULONG* transferred);
BOOL setPipeTimeout(WINUSB_INTERFACE_HANDLE usb, UCHAR pipe, ULONG milliseconds);
// One 8,192-byte command unit: header for a block of `length` bytes at `address`.
std::vector<UCHAR> commandUnit(bool write, uint32_t address, uint32_t length);
// Writes `data` at `address` as one command unit with its data units, in WritePipe calls of
// `chunk` bytes.
void writeBlock(WINUSB_INTERFACE_HANDLE usb, uint32_t address, const std::vector<UCHAR>& data,
                std::size_t chunk);
// Reads `size` bytes at `address`: the command unit, then whole units in ReadPipe calls of `chunk`.
std::vector<UCHAR> readBlock(WINUSB_INTERFACE_HANDLE usb, uint32_t address, uint32_t size,
                             std::size_t chunk);
// Configures the board's FPGA with a tiny example design; fails the test when the board refuses.
void configureExampleDesign(WINUSB_INTERFACE_HANDLE usb);

// One registry property as the device holds it: its type and its bytes, terminators included.
struct Property {
    DWORD type;
    std::string value;
    bool operator==(const Property& o) const { return type == o.type && value == o.value; }
};

// One interface of the device list, with what the enumeration reads of it.
struct Listed {
    std::string path;
    std::map<DWORD, std::optional<Property>> properties;
    std::string instanceId;
};

SP_DEVICE_INTERFACE_DATA interfaceData();
SP_DEVINFO_DATA deviceData();
// The whole walk of the boards' interface class, as the core library's enumeration does it,
// checking each call's sizes and results on the way.
std::vector<Listed> listBoards();

// Starts a simulated host with the given boards (short board specs) on a temporary socket for
// each test, and points the stand-in at it.
class HostTest : public ::testing::Test {
protected:
    void startHost(const std::vector<std::string>& boards);
    std::string hostControl(const std::string& command);
    // Stops the host; ORVEX_SIMHOST keeps naming its (now absent) socket until the test ends.
    void stopHost();
    void TearDown() override;

private:
    struct Host;
    std::shared_ptr<Host> host;
};

}  // namespace platformtest

// What a machine without a simulated host sees, and handles that are not ours.
#include <setupapi.h>
#include <winusb.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

namespace {

// The interface class that the listing and each enumeration below ask for; the set calls compare
// it against what they were given.
constexpr GUID boardInterface = {0x3B9FB65E, 0x45C1, 0x4431, {0x89, 0x71, 0xA8, 0xB6, 0x52, 0xC4, 0xB8, 0x18}};

// Each thread has its own last error. A new thread starts at ERROR_SUCCESS, and its SetLastError
// leaves this thread's value alone, which every later check of GetLastError after a call depends
// on.
TEST(LastErrorTest, IsKeptPerThread)
{
    SetLastError(ERROR_ACCESS_DENIED);
    // Starts non-zero, so the ERROR_SUCCESS expectation passes only if the other thread really
    // read zero.
    DWORD seenByOther = 1;
    std::thread other([&] {
        seenByOther = GetLastError();
        SetLastError(ERROR_SEM_TIMEOUT);
    });
    // seenByOther is written on the other thread, so it is read only after the join.
    other.join();
    EXPECT_EQ(seenByOther, DWORD{ERROR_SUCCESS});
    EXPECT_EQ(GetLastError(), DWORD{ERROR_ACCESS_DENIED});
}

// Points the stand-in at a socket path where nothing listens.
class NoHostTest : public ::testing::Test {
protected:
    // Keeps any existing ORVEX_SIMHOST so TearDown can put it back. The new value names a socket
    // inside a folder that does not exist, so no host can ever be listening there.
    void SetUp() override
    {
        if (const char* old = std::getenv("ORVEX_SIMHOST"))
            saved = old;
        setenv("ORVEX_SIMHOST", "/nonexistent/orvex-no-host.sock", 1);
    }
    void TearDown() override
    {
        // An empty saved value means there was none, so the variable is removed again rather than
        // restored.
        if (saved.empty())
            unsetenv("ORVEX_SIMHOST");
        else
            setenv("ORVEX_SIMHOST", saved.c_str(), 1);
    }

    std::string saved;
};

// Each path shape fails the same way when the host is unreachable: a board interface path, a
// device name, a plain file and the empty string.
TEST_F(NoHostTest, CreateFileFailsWithFileNotFound)
{
    for (const char* path : {"\\\\?\\usb#vid_2a9d&pid_7e41#x#{3b9fb65e-45c1-4431-8971-a8b652c4b818}",
                             "\\\\.\\board0", "C:\\design.bin", ""}) {
        // Cleared on each pass, so an ERROR_FILE_NOT_FOUND left by the previous path cannot
        // satisfy this path's check.
        SetLastError(0);
        EXPECT_EQ(CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED,
                              nullptr),
                  INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), DWORD{ERROR_FILE_NOT_FOUND}) << path;
    }
}

// With no host, the listing itself succeeds with an empty set; only the calls that look for
// elements report that nothing is there.
TEST_F(NoHostTest, DeviceListIsAnEmptySet)
{
    SetLastError(0);
    HDEVINFO set = SetupDiGetClassDevsA(&boardInterface, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    // A successful listing also sets the last error to ERROR_SUCCESS, overwriting the 0 that was
    // set before it.
    EXPECT_EQ(GetLastError(), DWORD{ERROR_SUCCESS});

    SP_DEVICE_INTERFACE_DATA interface{};
    interface.cbSize = sizeof interface;
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &boardInterface, 0, &interface));
    EXPECT_EQ(GetLastError(), DWORD{ERROR_NO_MORE_ITEMS});
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 0, &device));
    EXPECT_EQ(GetLastError(), DWORD{ERROR_NO_MORE_ITEMS});

    // An element forged for the empty set is one it does not have.
    device.DevInst = 1;
    // 77 is a sentinel: both refused calls below must leave the required size exactly as it was.
    DWORD required = 77;
    EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyA(set, &device, SPDRP_HARDWAREID, nullptr, nullptr, 0, &required));
    EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_PARAMETER});
    EXPECT_FALSE(SetupDiGetDeviceInstanceIdA(set, &device, nullptr, 0, &required));
    EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_PARAMETER});
    EXPECT_EQ(required, 77u);

    // Destroying the same set a second time must fail with ERROR_INVALID_HANDLE, so a destroyed
    // set is not taken as a live one.
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
    EXPECT_FALSE(SetupDiDestroyDeviceInfoList(set));
    EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_HANDLE});
}

// A listing is accepted only with a GUID, no enumerator and DIGCF_DEVICEINTERFACE; each row breaks
// one of these three conditions.
TEST(ClassDevsTest, RefusesWhatIsNotAnInterfaceListing)
{
    struct Case {
        const GUID* guid;
        const char* enumerator;
        DWORD flags;
    };
    const Case refused[] = {{nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE},
                            {&boardInterface, nullptr, DIGCF_PRESENT},
                            {&boardInterface, "USB", DIGCF_PRESENT | DIGCF_DEVICEINTERFACE}};
    for (const Case& c : refused) {
        SetLastError(0);
        EXPECT_EQ(SetupDiGetClassDevsA(c.guid, c.enumerator, nullptr, c.flags), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_PARAMETER});
    }
}

// Three handles that no call of ours created: null, INVALID_HANDLE_VALUE and the address of a
// local int. Every WinUSB, SetupDi and close entry point must fail on each of them with
// ERROR_INVALID_HANDLE.
TEST(ForeignHandleTest, EveryCallRefusesAHandleThatIsNotOurs)
{
    int local = 0;
    HANDLE foreign[] = {nullptr, INVALID_HANDLE_VALUE, &local};
    for (HANDLE h : foreign) {
        UCHAR buffer[8] = {};
        ULONG count = 0;
        USB_INTERFACE_DESCRIPTOR descriptor{};
        WINUSB_PIPE_INFORMATION pipe{};
        WINUSB_INTERFACE_HANDLE usb = nullptr;
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof device;
        SP_DEVICE_INTERFACE_DATA interface{};
        interface.cbSize = sizeof interface;
        DWORD size = 0;
        // Each call is wrapped in a named lambda, so one loop can run them all and report which
        // one broke. The lambdas capture the locals by reference, so outputs such as count, usb
        // and size stay valid across the whole table.
        const std::pair<const char*, std::function<BOOL()>> calls[] = {
            {"CloseHandle", [&] { return CloseHandle(h); }},
            {"WinUsb_Initialize", [&] { return WinUsb_Initialize(h, &usb); }},
            {"WinUsb_Free", [&] { return WinUsb_Free(h); }},
            {"WinUsb_QueryInterfaceSettings", [&] { return WinUsb_QueryInterfaceSettings(h, 0, &descriptor); }},
            {"WinUsb_QueryPipe", [&] { return WinUsb_QueryPipe(h, 0, 0, &pipe); }},
            {"WinUsb_SetPipePolicy", [&] { return WinUsb_SetPipePolicy(h, 0x86, RAW_IO, 1, buffer); }},
            {"WinUsb_GetPipePolicy", [&] { count = 4; return WinUsb_GetPipePolicy(h, 0x86, MAXIMUM_TRANSFER_SIZE, &count, buffer); }},
            {"WinUsb_ControlTransfer", [&] { return WinUsb_ControlTransfer(h, WINUSB_SETUP_PACKET{0xC0, 2, 4, 0, 4}, buffer, 4, &count, nullptr); }},
            {"WinUsb_ReadPipe", [&] { return WinUsb_ReadPipe(h, 0x86, buffer, 8, &count, nullptr); }},
            {"WinUsb_WritePipe", [&] { return WinUsb_WritePipe(h, 0x02, buffer, 8, &count, nullptr); }},
            {"WinUsb_ResetPipe", [&] { return WinUsb_ResetPipe(h, 0x02); }},
            {"SetupDiEnumDeviceInterfaces", [&] { return SetupDiEnumDeviceInterfaces(h, nullptr, &boardInterface, 0, &interface); }},
            {"SetupDiGetDeviceInterfaceDetailA", [&] { return SetupDiGetDeviceInterfaceDetailA(h, &interface, nullptr, 0, &size, nullptr); }},
            {"SetupDiGetDeviceRegistryPropertyA", [&] { return SetupDiGetDeviceRegistryPropertyA(h, &device, SPDRP_HARDWAREID, nullptr, nullptr, 0, &size); }},
            {"SetupDiEnumDeviceInfo", [&] { return SetupDiEnumDeviceInfo(h, 0, &device); }},
            {"SetupDiGetDeviceInstanceIdA", [&] { return SetupDiGetDeviceInstanceIdA(h, &device, nullptr, 0, &size); }},
            {"SetupDiDestroyDeviceInfoList", [&] { return SetupDiDestroyDeviceInfoList(h); }},
        };
        for (const auto& [name, call] : calls) {
            // Cleared before each call, so a call that fails without setting an error cannot pass
            // on the previous call's ERROR_INVALID_HANDLE.
            SetLastError(0);
            EXPECT_FALSE(call()) << name;
            EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_HANDLE}) << name << " with " << h;
        }
    }
}

}  // namespace

// A host program that opens a board and forgets its handle, as the board manager does when it
// exits: the board is then released by the core library's own teardown after main returns. It
// prints one line for each platform call of that teardown and how the call ended.
#include "PlatformFunction.h"

#include <orvex.h>

#include <windows.h>
#include <winusb.h>

#include <cstdio>

namespace {

using orvex::apitest::platformFunction;

bool mainReturned = false;

BOOL report(const char* call, BOOL succeeded)
{
    if (mainReturned) {
        std::printf("%s at exit: %s\n", call, succeeded ? "ok" : "failed");
        std::fflush(stdout);
    }
    return succeeded;
}

}  // namespace

// The core library's calls reach these first (the program's own symbols come before those of its
// libraries); each passes the call on to the platform.
extern "C" BOOL WINAPI WinUsb_Free(WINUSB_INTERFACE_HANDLE InterfaceHandle)
{
    static const auto platform = platformFunction<decltype(&WinUsb_Free)>("WinUsb_Free");
    return report("WinUsb_Free", platform(InterfaceHandle));
}

extern "C" BOOL WINAPI CloseHandle(HANDLE hObject)
{
    static const auto platform = platformFunction<decltype(&CloseHandle)>("CloseHandle");
    return report("CloseHandle", platform(hObject));
}

int main()
{
    OxSetLogLevel(0);
    int32_t count = 0;
    int32_t handle = 0;
    if (OxEnumerate(0x2a9d, 0x7e41, &count) != 0 || count != 1 || OxOpen(0, &handle) != 0 ||
        OxCleanup() != 0) {
        std::printf("no board opened\n");
        return 1;
    }
    mainReturned = true;
    return 0;
}

// The service control manager's calls, carried to the simulated host.
#include "ApiCall.h"

using namespace winplatform;

// Declared ahead of the manager in the host; each call fails until it is there.
namespace {
template <class Result>
Result notYet(Result failure)
{
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return failure;
}
}  // namespace

SC_HANDLE WINAPI OpenSCManagerA(LPCSTR, LPCSTR, DWORD) { return notYet<SC_HANDLE>(nullptr); }
SC_HANDLE WINAPI CreateServiceA(SC_HANDLE, LPCSTR, LPCSTR, DWORD, DWORD, DWORD, DWORD, LPCSTR, LPCSTR,
                                LPDWORD, LPCSTR, LPCSTR, LPCSTR)
{
    return notYet<SC_HANDLE>(nullptr);
}
SC_HANDLE WINAPI OpenServiceA(SC_HANDLE, LPCSTR, DWORD) { return notYet<SC_HANDLE>(nullptr); }
BOOL WINAPI StartServiceA(SC_HANDLE, DWORD, LPCSTR*) { return notYet(FALSE); }
BOOL WINAPI ControlService(SC_HANDLE, DWORD, LPSERVICE_STATUS) { return notYet(FALSE); }
BOOL WINAPI QueryServiceStatus(SC_HANDLE, LPSERVICE_STATUS) { return notYet(FALSE); }
BOOL WINAPI DeleteService(SC_HANDLE) { return notYet(FALSE); }
BOOL WINAPI CloseServiceHandle(SC_HANDLE) { return notYet(FALSE); }
BOOL WINAPI StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA*) { return notYet(FALSE); }
SERVICE_STATUS_HANDLE WINAPI RegisterServiceCtrlHandlerExA(LPCSTR, LPHANDLER_FUNCTION_EX, LPVOID)
{
    return notYet<SERVICE_STATUS_HANDLE>(nullptr);
}
BOOL WINAPI SetServiceStatus(SERVICE_STATUS_HANDLE, LPSERVICE_STATUS) { return notYet(FALSE); }
HDEVNOTIFY WINAPI RegisterDeviceNotificationA(HANDLE, LPVOID, DWORD) { return notYet<HDEVNOTIFY>(nullptr); }

// The service control manager subset that orvex uses, declared for Linux (see windows.h). The
// database lives in the simulated host; a service program started by StartServiceA connects back
// to it through StartServiceCtrlDispatcherA.
#pragma once

#include "windows.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SC_HANDLE__* SC_HANDLE;
typedef SC_HANDLE* LPSC_HANDLE;
typedef struct SERVICE_STATUS_HANDLE__* SERVICE_STATUS_HANDLE;

typedef struct _SERVICE_STATUS {
    DWORD dwServiceType;
    DWORD dwCurrentState;
    DWORD dwControlsAccepted;
    DWORD dwWin32ExitCode;
    DWORD dwServiceSpecificExitCode;
    DWORD dwCheckPoint;
    DWORD dwWaitHint;
} SERVICE_STATUS, *LPSERVICE_STATUS;

typedef VOID(WINAPI* LPSERVICE_MAIN_FUNCTIONA)(DWORD dwNumServicesArgs, LPSTR* lpServiceArgVectors);
typedef DWORD(WINAPI* LPHANDLER_FUNCTION_EX)(DWORD dwControl, DWORD dwEventType,
                                             LPVOID lpEventData, LPVOID lpContext);

typedef struct _SERVICE_TABLE_ENTRYA {
    LPSTR lpServiceName;
    LPSERVICE_MAIN_FUNCTIONA lpServiceProc;
} SERVICE_TABLE_ENTRYA, *LPSERVICE_TABLE_ENTRYA;

// Standard rights that the service manager's masks include.
#define DELETE 0x00010000UL
#define READ_CONTROL 0x00020000UL
#define STANDARD_RIGHTS_REQUIRED 0x000F0000UL

// Rights on the manager.
#define SC_MANAGER_CONNECT 0x0001UL
#define SC_MANAGER_CREATE_SERVICE 0x0002UL
#define SC_MANAGER_ENUMERATE_SERVICE 0x0004UL
#define SC_MANAGER_LOCK 0x0008UL
#define SC_MANAGER_QUERY_LOCK_STATUS 0x0010UL
#define SC_MANAGER_MODIFY_BOOT_CONFIG 0x0020UL
#define SC_MANAGER_ALL_ACCESS 0xF003FUL

// Rights on a service.
#define SERVICE_QUERY_CONFIG 0x0001UL
#define SERVICE_CHANGE_CONFIG 0x0002UL
#define SERVICE_QUERY_STATUS 0x0004UL
#define SERVICE_ENUMERATE_DEPENDENTS 0x0008UL
#define SERVICE_START 0x0010UL
#define SERVICE_STOP 0x0020UL
#define SERVICE_PAUSE_CONTINUE 0x0040UL
#define SERVICE_INTERROGATE 0x0080UL
#define SERVICE_USER_DEFINED_CONTROL 0x0100UL
#define SERVICE_ALL_ACCESS 0xF01FFUL

// Service types.
#define SERVICE_KERNEL_DRIVER 0x00000001UL
#define SERVICE_FILE_SYSTEM_DRIVER 0x00000002UL
#define SERVICE_WIN32_OWN_PROCESS 0x00000010UL
#define SERVICE_WIN32_SHARE_PROCESS 0x00000020UL
#define SERVICE_WIN32 0x00000030UL
#define SERVICE_INTERACTIVE_PROCESS 0x00000100UL

// Start types.
#define SERVICE_BOOT_START 0x00000000UL
#define SERVICE_SYSTEM_START 0x00000001UL
#define SERVICE_AUTO_START 0x00000002UL
#define SERVICE_DEMAND_START 0x00000003UL
#define SERVICE_DISABLED 0x00000004UL

// Error control.
#define SERVICE_ERROR_IGNORE 0x00000000UL
#define SERVICE_ERROR_NORMAL 0x00000001UL
#define SERVICE_ERROR_SEVERE 0x00000002UL
#define SERVICE_ERROR_CRITICAL 0x00000003UL

// Current states.
#define SERVICE_STOPPED 0x00000001UL
#define SERVICE_START_PENDING 0x00000002UL
#define SERVICE_STOP_PENDING 0x00000003UL
#define SERVICE_RUNNING 0x00000004UL
#define SERVICE_CONTINUE_PENDING 0x00000005UL
#define SERVICE_PAUSE_PENDING 0x00000006UL
#define SERVICE_PAUSED 0x00000007UL

// Controls accepted.
#define SERVICE_ACCEPT_STOP 0x00000001UL
#define SERVICE_ACCEPT_PAUSE_CONTINUE 0x00000002UL
#define SERVICE_ACCEPT_SHUTDOWN 0x00000004UL

// Control codes.
#define SERVICE_CONTROL_STOP 0x00000001UL
#define SERVICE_CONTROL_PAUSE 0x00000002UL
#define SERVICE_CONTROL_CONTINUE 0x00000003UL
#define SERVICE_CONTROL_INTERROGATE 0x00000004UL
#define SERVICE_CONTROL_SHUTDOWN 0x00000005UL
#define SERVICE_CONTROL_DEVICEEVENT 0x0000000BUL

// The machine name must be null (this machine) and the database null or "ServicesActive".
// Without a reachable host: RPC_S_SERVER_UNAVAILABLE.
WINPLATFORM_API SC_HANDLE WINAPI OpenSCManagerA(LPCSTR lpMachineName, LPCSTR lpDatabaseName,
                                                DWORD dwDesiredAccess);
// Only the own-process type is offered; load-order group, tag, dependencies, account and password
// must be null or empty (the service runs as the host's user).
WINPLATFORM_API SC_HANDLE WINAPI CreateServiceA(SC_HANDLE hSCManager, LPCSTR lpServiceName,
                                                LPCSTR lpDisplayName, DWORD dwDesiredAccess,
                                                DWORD dwServiceType, DWORD dwStartType,
                                                DWORD dwErrorControl, LPCSTR lpBinaryPathName,
                                                LPCSTR lpLoadOrderGroup, LPDWORD lpdwTagId,
                                                LPCSTR lpDependencies, LPCSTR lpServiceStartName,
                                                LPCSTR lpPassword);
WINPLATFORM_API SC_HANDLE WINAPI OpenServiceA(SC_HANDLE hSCManager, LPCSTR lpServiceName,
                                              DWORD dwDesiredAccess);
// Starts the program at the stored path with an empty command line and returns once its
// dispatcher has started the service's main function (arguments are handed to it).
WINPLATFORM_API BOOL WINAPI StartServiceA(SC_HANDLE hService, DWORD dwNumServiceArgs,
                                          LPCSTR* lpServiceArgVectors);
// Returns once the service's handler has returned; lpServiceStatus gets the latest status.
WINPLATFORM_API BOOL WINAPI ControlService(SC_HANDLE hService, DWORD dwControl,
                                           LPSERVICE_STATUS lpServiceStatus);
WINPLATFORM_API BOOL WINAPI QueryServiceStatus(SC_HANDLE hService, LPSERVICE_STATUS lpServiceStatus);
// Marks the service for deletion; it goes once it is stopped and no handle to it is open.
WINPLATFORM_API BOOL WINAPI DeleteService(SC_HANDLE hService);
WINPLATFORM_API BOOL WINAPI CloseServiceHandle(SC_HANDLE hSCObject);

// Connects the service program to the manager and runs the dispatcher on the calling thread until
// the service reports STOPPED. Fails with ERROR_FAILED_SERVICE_CONTROLLER_CONNECT when the program
// was not started by the manager.
WINPLATFORM_API BOOL WINAPI StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* lpServiceStartTable);
// The handler runs on the dispatcher's thread, one control at a time.
WINPLATFORM_API SERVICE_STATUS_HANDLE WINAPI RegisterServiceCtrlHandlerExA(
    LPCSTR lpServiceName, LPHANDLER_FUNCTION_EX lpHandlerProc, LPVOID lpContext);
WINPLATFORM_API BOOL WINAPI SetServiceStatus(SERVICE_STATUS_HANDLE hServiceStatus,
                                             LPSERVICE_STATUS lpServiceStatus);

#ifdef __cplusplus
}
#endif

// The device notification registration that orvex uses, declared for Linux (see windows.h).
#pragma once

#include "windows.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef PVOID HDEVNOTIFY;

#define DEVICE_NOTIFY_WINDOW_HANDLE 0x00000000UL
#define DEVICE_NOTIFY_SERVICE_HANDLE 0x00000001UL

// Only the service form is offered: hRecipient is a SERVICE_STATUS_HANDLE and the filter a
// DEV_BROADCAST_DEVICEINTERFACE_A (dbt.h) naming one interface class. From then on every arrival
// and removal of an interface of that class reaches the service's handler as
// SERVICE_CONTROL_DEVICEEVENT with DBT_DEVICEARRIVAL or DBT_DEVICEREMOVECOMPLETE and the
// interface's record. The registration lasts as long as the service runs.
WINPLATFORM_API HDEVNOTIFY WINAPI RegisterDeviceNotificationA(HANDLE hRecipient,
                                                              LPVOID NotificationFilter, DWORD Flags);

#ifdef __cplusplus
}
#endif

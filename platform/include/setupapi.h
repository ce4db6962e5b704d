// The SetupAPI subset that orvex uses, declared for Linux (see windows.h). The structures are
// packed as the platform packs them: to 1 byte in 32-bit builds and 8 bytes in 64-bit builds, so
// their cbSize values are 28/32 (SP_DEVINFO_DATA, SP_DEVICE_INTERFACE_DATA) and 5/8
// (SP_DEVICE_INTERFACE_DETAIL_DATA_A).
#pragma once

#include "windows.h"

#ifdef __cplusplus
extern "C" {
#endif

// Opaque set handle that SetupDiGetClassDevsA returns; every other SetupDi call below takes it as
// DeviceInfoSet, and SetupDiDestroyDeviceInfoList ends it.
typedef PVOID HDEVINFO;

#if UINTPTR_MAX > 0xFFFFFFFFu
#pragma pack(push, 8)
#else
#pragma pack(push, 1)
#endif
// The caller sets cbSize to sizeof(SP_DEVINFO_DATA) before passing it in. The 28/32 sizes come
// from 4 + 16 + 4 + 4 packed to 1 byte in 32-bit builds, and from 4 + 16 + 4 = 24 followed by the
// 8-aligned 8-byte Reserved in 64-bit builds.
typedef struct _SP_DEVINFO_DATA {
    DWORD cbSize;
    GUID ClassGuid;
    DWORD DevInst;
    ULONG_PTR Reserved;
} SP_DEVINFO_DATA, *PSP_DEVINFO_DATA;

// Same arithmetic as SP_DEVINFO_DATA: Flags takes the place of DevInst, so the size is 28 in
// 32-bit builds and 32 in 64-bit builds.
typedef struct _SP_DEVICE_INTERFACE_DATA {
    DWORD cbSize;
    GUID InterfaceClassGuid;
    DWORD Flags;
    ULONG_PTR Reserved;
} SP_DEVICE_INTERFACE_DATA, *PSP_DEVICE_INTERFACE_DATA;

// cbSize holds the size of the fixed part, not the whole buffer. That is 4 + 1 = 5 at 1-byte
// packing, and 5 padded to the DWORD alignment of 4, giving 8, in 64-bit builds. DevicePath runs
// past its declared single char, so the buffer must be RequiredSize bytes.
typedef struct _SP_DEVICE_INTERFACE_DETAIL_DATA_A {
    DWORD cbSize;
    CHAR DevicePath[1];
} SP_DEVICE_INTERFACE_DETAIL_DATA_A, *PSP_DEVICE_INTERFACE_DETAIL_DATA_A;
#pragma pack(pop)

// Bits combined with OR into the Flags of SetupDiGetClassDevsA.
#define DIGCF_DEFAULT 0x00000001
#define DIGCF_PRESENT 0x00000002
#define DIGCF_ALLCLASSES 0x00000004
#define DIGCF_PROFILE 0x00000008
#define DIGCF_DEVICEINTERFACE 0x00000010

// Bit in SP_DEVICE_INTERFACE_DATA.Flags.
#define SPINT_ACTIVE 0x00000001

// Property codes for SetupDiGetDeviceRegistryPropertyA.
#define SPDRP_DEVICEDESC 0x00000000
#define SPDRP_HARDWAREID 0x00000001
#define SPDRP_DRIVER 0x00000009
#define SPDRP_FRIENDLYNAME 0x0000000C
#define SPDRP_LOCATION_INFORMATION 0x0000000D

// Reported through PropertyRegDataType. A REG_MULTI_SZ value is a run of null-terminated strings
// closed by one more null.
#define REG_SZ 1
#define REG_MULTI_SZ 7

WINPLATFORM_API HDEVINFO WINAPI SetupDiGetClassDevsA(const GUID* ClassGuid, PCSTR Enumerator,
                                                     HWND hwndParent, DWORD Flags);
// MemberIndex counts up from 0.
WINPLATFORM_API BOOL WINAPI SetupDiEnumDeviceInterfaces(
    HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, const GUID* InterfaceClassGuid,
    DWORD MemberIndex, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData);
WINPLATFORM_API BOOL WINAPI SetupDiGetDeviceInterfaceDetailA(
    HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
    PSP_DEVICE_INTERFACE_DETAIL_DATA_A DeviceInterfaceDetailData,
    DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize, PSP_DEVINFO_DATA DeviceInfoData);
WINPLATFORM_API BOOL WINAPI SetupDiGetDeviceRegistryPropertyA(
    HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD Property,
    PDWORD PropertyRegDataType, BYTE* PropertyBuffer, DWORD PropertyBufferSize,
    PDWORD RequiredSize);
WINPLATFORM_API BOOL WINAPI SetupDiEnumDeviceInfo(HDEVINFO DeviceInfoSet, DWORD MemberIndex,
                                                  PSP_DEVINFO_DATA DeviceInfoData);
WINPLATFORM_API BOOL WINAPI SetupDiGetDeviceInstanceIdA(HDEVINFO DeviceInfoSet,
                                                        PSP_DEVINFO_DATA DeviceInfoData,
                                                        PSTR DeviceInstanceId,
                                                        DWORD DeviceInstanceIdSize,
                                                        PDWORD RequiredSize);
WINPLATFORM_API BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet);

#ifdef __cplusplus
}
#endif

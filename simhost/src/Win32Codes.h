// The Win32 numbers the simulated host answers with; the host keeps its own copy so that it does
// not depend on the platform stand-in's headers.
#pragma once

#include <array>
#include <cstdint>

namespace simhost::win32 {

constexpr uint32_t errorSuccess = 0;
constexpr uint32_t errorFileNotFound = 2;
constexpr uint32_t errorAccessDenied = 5;
constexpr uint32_t errorInvalidHandle = 6;
constexpr uint32_t errorNotEnoughMemory = 8;
constexpr uint32_t errorInvalidData = 13;
constexpr uint32_t errorGenFailure = 31;
constexpr uint32_t errorReqNotAccep = 71;  // no more connections can be made at this time
constexpr uint32_t errorInvalidParameter = 87;
constexpr uint32_t errorSemTimeout = 121;
constexpr uint32_t errorInsufficientBuffer = 122;
constexpr uint32_t errorInvalidName = 123;
constexpr uint32_t errorBadExeFormat = 193;
constexpr uint32_t errorNoMoreItems = 259;
constexpr uint32_t errorInvalidServiceControl = 1052;
constexpr uint32_t errorServiceRequestTimeout = 1053;
constexpr uint32_t errorServiceAlreadyRunning = 1056;
constexpr uint32_t errorServiceDisabled = 1058;
constexpr uint32_t errorServiceDoesNotExist = 1060;
constexpr uint32_t errorServiceCannotAcceptCtrl = 1061;
constexpr uint32_t errorServiceNotActive = 1062;
constexpr uint32_t errorFailedServiceControllerConnect = 1063;
constexpr uint32_t errorDatabaseDoesNotExist = 1065;
constexpr uint32_t errorProcessAborted = 1067;
constexpr uint32_t errorServiceMarkedForDelete = 1072;
constexpr uint32_t errorServiceExists = 1073;
constexpr uint32_t errorDeviceNotConnected = 1167;

// SetupAPI registry properties the host stores.
constexpr uint32_t spdrpDeviceDesc = 0;
constexpr uint32_t spdrpHardwareId = 1;
constexpr uint32_t spdrpDriver = 9;
constexpr uint32_t spdrpFriendlyName = 12;
constexpr uint32_t spdrpLocationInformation = 13;

constexpr uint32_t regSz = 1;
constexpr uint32_t regMultiSz = 7;

constexpr uint32_t spintActive = 1;

// WinUSB pipe policies.
constexpr uint32_t shortPacketTerminate = 1;
constexpr uint32_t autoClearStall = 2;
constexpr uint32_t pipeTransferTimeout = 3;
constexpr uint32_t ignoreShortPackets = 4;
constexpr uint32_t allowPartialReads = 5;
constexpr uint32_t autoFlush = 6;
constexpr uint32_t rawIo = 7;
constexpr uint32_t maximumTransferSize = 8;
constexpr uint32_t resetPipeOnResume = 9;

enum class PipeType : uint32_t { Control = 0, Isochronous = 1, Bulk = 2, Interrupt = 3 };

// A GUID in its in-memory (little-endian) byte order, as it travels on the wire.
using Guid = std::array<uint8_t, 16>;

constexpr Guid makeGuid(uint32_t d1, uint16_t d2, uint16_t d3, std::array<uint8_t, 8> d4)
{
    return {uint8_t(d1), uint8_t(d1 >> 8), uint8_t(d1 >> 16), uint8_t(d1 >> 24),
            uint8_t(d2), uint8_t(d2 >> 8), uint8_t(d3), uint8_t(d3 >> 8),
            d4[0], d4[1], d4[2], d4[3], d4[4], d4[5], d4[6], d4[7]};
}

// Device interface class of the boards' WinUSB driver.
constexpr Guid boardInterfaceGuid =
    makeGuid(0x3B9FB65E, 0x45C1, 0x4431, {0x89, 0x71, 0xA8, 0xB6, 0x52, 0xC4, 0xB8, 0x18});
// Device interface class of every USB device.
constexpr Guid usbDeviceInterfaceGuid =
    makeGuid(0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED});
// Device interface class of HID devices.
constexpr Guid hidInterfaceGuid =
    makeGuid(0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30});
// Device setup class of USB devices driven by WinUSB.
constexpr Guid usbDeviceClassGuid =
    makeGuid(0x88BAE032, 0x5A81, 0x49F0, {0xBC, 0x3D, 0xA4, 0xFF, 0x13, 0x82, 0x16, 0xD6});

}  // namespace simhost::win32

// The WinUSB subset that orvex uses, declared for Linux (see windows.h).
#pragma once

#include "windows.h"

#ifdef __cplusplus
extern "C" {
#endif

// Opaque handle filled in by WinUsb_Initialize and given back to WinUsb_Free. Every other WinUsb
// call takes it as InterfaceHandle.
typedef PVOID WINUSB_INTERFACE_HANDLE;
typedef WINUSB_INTERFACE_HANDLE* PWINUSB_INTERFACE_HANDLE;

// Same numbering as the transfer type in bits 0-1 of a USB endpoint descriptor's bmAttributes.
typedef enum _USBD_PIPE_TYPE {
    UsbdPipeTypeControl = 0,
    UsbdPipeTypeIsochronous = 1,
    UsbdPipeTypeBulk = 2,
    UsbdPipeTypeInterrupt = 3
} USBD_PIPE_TYPE;

#pragma pack(push, 1)
// Packed to 1 byte, so it is the 8-byte USB setup packet: bmRequestType, bRequest, wValue, wIndex,
// wLength. Bit 7 of RequestType set means data flows from device to host.
typedef struct _WINUSB_SETUP_PACKET {
    UCHAR RequestType;
    UCHAR Request;
    USHORT Value;
    USHORT Index;
    USHORT Length;
} WINUSB_SETUP_PACKET, *PWINUSB_SETUP_PACKET;

// The 9-byte standard USB interface descriptor. bNumEndpoints bounds the PipeIndex given to
// WinUsb_QueryPipe.
typedef struct _USB_INTERFACE_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bInterfaceNumber;
    UCHAR bAlternateSetting;
    UCHAR bNumEndpoints;
    UCHAR bInterfaceClass;
    UCHAR bInterfaceSubClass;
    UCHAR bInterfaceProtocol;
    UCHAR iInterface;
} USB_INTERFACE_DESCRIPTOR, *PUSB_INTERFACE_DESCRIPTOR;
#pragma pack(pop)

// Left at natural alignment, unlike the packed structures above. PipeId is the endpoint address,
// with bit 7 set for IN endpoints; for example, 0x81 is IN endpoint 1.
typedef struct _WINUSB_PIPE_INFORMATION {
    USBD_PIPE_TYPE PipeType;
    UCHAR PipeId;
    USHORT MaximumPacketSize;
    UCHAR Interval;
} WINUSB_PIPE_INFORMATION, *PWINUSB_PIPE_INFORMATION;

// Pipe policy types
#define SHORT_PACKET_TERMINATE 0x01
// Values for the PolicyType argument of WinUsb_SetPipePolicy and WinUsb_GetPipePolicy.
#define AUTO_CLEAR_STALL 0x02
// Its value is a ULONG of milliseconds. DeviceFile::pipeDeadline treats 0 as no bound, and
// otherwise adds answerGrace to it.
#define PIPE_TRANSFER_TIMEOUT 0x03
#define IGNORE_SHORT_PACKETS 0x04
#define ALLOW_PARTIAL_READS 0x05
#define AUTO_FLUSH 0x06
#define RAW_IO 0x07
#define MAXIMUM_TRANSFER_SIZE 0x08
#define RESET_PIPE_ON_RESUME 0x09

// Every call is synchronous: an OVERLAPPED structure is refused with ERROR_NOT_SUPPORTED.
WINPLATFORM_API BOOL WINAPI WinUsb_Initialize(HANDLE DeviceHandle,
                                              PWINUSB_INTERFACE_HANDLE InterfaceHandle);
WINPLATFORM_API BOOL WINAPI WinUsb_Free(WINUSB_INTERFACE_HANDLE InterfaceHandle);
// AlternateInterfaceNumber indexes the alternate settings, 0 being the first.
WINPLATFORM_API BOOL WINAPI WinUsb_QueryInterfaceSettings(
    WINUSB_INTERFACE_HANDLE InterfaceHandle, UCHAR AlternateInterfaceNumber,
    PUSB_INTERFACE_DESCRIPTOR UsbAltInterfaceDescriptor);
// PipeIndex runs from 0 to bNumEndpoints - 1 of the chosen alternate setting.
WINPLATFORM_API BOOL WINAPI WinUsb_QueryPipe(WINUSB_INTERFACE_HANDLE InterfaceHandle,
                                             UCHAR AlternateInterfaceNumber, UCHAR PipeIndex,
                                             PWINUSB_PIPE_INFORMATION PipeInformation);
WINPLATFORM_API BOOL WINAPI WinUsb_SetPipePolicy(WINUSB_INTERFACE_HANDLE InterfaceHandle,
                                                 UCHAR PipeID, ULONG PolicyType,
                                                 ULONG ValueLength, PVOID Value);
WINPLATFORM_API BOOL WINAPI WinUsb_GetPipePolicy(WINUSB_INTERFACE_HANDLE InterfaceHandle,
                                                 UCHAR PipeID, ULONG PolicyType,
                                                 PULONG ValueLength, PVOID Value);
// SetupPacket is passed by value. LengthTransferred receives the byte count actually moved, and
// Overlapped must be null.
WINPLATFORM_API BOOL WINAPI WinUsb_ControlTransfer(WINUSB_INTERFACE_HANDLE InterfaceHandle,
                                                   WINUSB_SETUP_PACKET SetupPacket, PUCHAR Buffer,
                                                   ULONG BufferLength, PULONG LengthTransferred,
                                                   LPOVERLAPPED Overlapped);
// PipeID is an endpoint address with bit 7 set. LengthTransferred receives the number of bytes
// placed in Buffer.
WINPLATFORM_API BOOL WINAPI WinUsb_ReadPipe(WINUSB_INTERFACE_HANDLE InterfaceHandle, UCHAR PipeID,
                                            PUCHAR Buffer, ULONG BufferLength,
                                            PULONG LengthTransferred, LPOVERLAPPED Overlapped);
// PipeID is an OUT endpoint address, with bit 7 clear.
WINPLATFORM_API BOOL WINAPI WinUsb_WritePipe(WINUSB_INTERFACE_HANDLE InterfaceHandle, UCHAR PipeID,
                                             PUCHAR Buffer, ULONG BufferLength,
                                             PULONG LengthTransferred, LPOVERLAPPED Overlapped);
// Resets the pipe named by its endpoint address.
WINPLATFORM_API BOOL WINAPI WinUsb_ResetPipe(WINUSB_INTERFACE_HANDLE InterfaceHandle, UCHAR PipeID);

#ifdef __cplusplus
}
#endif

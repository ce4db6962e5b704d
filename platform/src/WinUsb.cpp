// WinUSB on a device file: every call is one request on the file's connection.
#include "DeviceFile.h"

#include <winusb.h>

#include <algorithm>
#include <cstring>

using namespace winplatform;
using simhost::wire::Op;
using simhost::wire::Reader;
using simhost::wire::Writer;

namespace {

// Wraps an interface handle around the DeviceFile it was opened from. The shared_ptr keeps that
// file object alive for as long as the interface exists, so each call can still reach the file's
// host connection and its per-pipe timeouts.
class WinUsbInterface : public HandleObject {
public:
    explicit WinUsbInterface(std::shared_ptr<DeviceFile> file) : file(std::move(file)) {}

    DeviceFile& deviceFile() const { return *file; }
    HostConnection& host() const { return file->host(); }

private:
    std::shared_ptr<DeviceFile> file;
};

// Looks the handle up in the process-wide table, asking for it as a WinUsbInterface.
std::shared_ptr<WinUsbInterface> findInterface(WINUSB_INTERFACE_HANDLE handle)
{
    return HandleTable::instance().find<WinUsbInterface>(handle);
}

// Overlapped I/O is not offered. A non-null OVERLAPPED fails with ERROR_NOT_SUPPORTED before any
// request is sent to the host.
void refuseOverlapped(LPOVERLAPPED overlapped)
{
    require(overlapped == nullptr, ERROR_NOT_SUPPORTED);
}

// The count output pointers are optional, so this writes only when the caller gave one.
void setIfGiven(PULONG out, ULONG value)
{
    if (out)
        *out = value;
}

}  // namespace

// Looks up the device file first, so a bad device handle is reported before a null output pointer.
// The handle is added only after the host accepts the initialize request, so a failed request
// leaves *InterfaceHandle unwritten and no table entry behind.
BOOL WINAPI WinUsb_Initialize(HANDLE DeviceHandle, PWINUSB_INTERFACE_HANDLE InterfaceHandle)
{
    return apiBool([&] {
        auto file = HandleTable::instance().find<DeviceFile>(DeviceHandle);
        require(InterfaceHandle != nullptr, ERROR_INVALID_PARAMETER);
        file->host().request(Op::WinUsbInitialize, {});
        *InterfaceHandle = HandleTable::instance().add(std::make_shared<WinUsbInterface>(file));
    });
}

// Removes the handle before talking to the host. That way the handle is gone even when the host
// request fails and that failure is swallowed.
BOOL WINAPI WinUsb_Free(WINUSB_INTERFACE_HANDLE InterfaceHandle)
{
    return apiBool([&] {
        auto usb = HandleTable::instance().remove<WinUsbInterface>(InterfaceHandle);
        // Freeing always succeeds; the host may be gone or the file closed already.
        try {
            usb->host().request(Op::WinUsbFree, {});
        } catch (const Win32Error&) {
        }
    });
}

// Sends the alternate setting as one byte and copies the raw answer bytes straight into the
// caller's descriptor.
BOOL WINAPI WinUsb_QueryInterfaceSettings(WINUSB_INTERFACE_HANDLE InterfaceHandle,
                                          UCHAR AlternateInterfaceNumber,
                                          PUSB_INTERFACE_DESCRIPTOR UsbAltInterfaceDescriptor)
{
    return apiBool([&] {
        auto usb = findInterface(InterfaceHandle);
        require(UsbAltInterfaceDescriptor != nullptr, ERROR_INVALID_PARAMETER);
        std::string answer =
            usb->host().request(Op::QueryInterface, Writer().u8(AlternateInterfaceNumber).bytes);
        Reader(answer).raw(UsbAltInterfaceDescriptor, sizeof(USB_INTERFACE_DESCRIPTOR));
    });
}

// The answer is read in wire order: a u32 pipe type, a u8 id, a u16 maximum packet size and a u8
// interval. The result is built in a local and copied to the caller only after all four reads.
BOOL WINAPI WinUsb_QueryPipe(WINUSB_INTERFACE_HANDLE InterfaceHandle, UCHAR AlternateInterfaceNumber,
                             UCHAR PipeIndex, PWINUSB_PIPE_INFORMATION PipeInformation)
{
    return apiBool([&] {
        auto usb = findInterface(InterfaceHandle);
        require(PipeInformation != nullptr, ERROR_INVALID_PARAMETER);
        std::string answer = usb->host().request(
            Op::QueryPipe, Writer().u8(AlternateInterfaceNumber).u8(PipeIndex).bytes);
        Reader fields(answer);
        WINUSB_PIPE_INFORMATION pipe{};
        pipe.PipeType = static_cast<USBD_PIPE_TYPE>(fields.u32());
        pipe.PipeId = fields.u8();
        pipe.MaximumPacketSize = fields.u16();
        pipe.Interval = fields.u8();
        *PipeInformation = pipe;
    });
}

// The value is sent as a blob of ValueLength bytes, and checking that it is valid is left to the
// host.
BOOL WINAPI WinUsb_SetPipePolicy(WINUSB_INTERFACE_HANDLE InterfaceHandle, UCHAR PipeID,
                                 ULONG PolicyType, ULONG ValueLength, PVOID Value)
{
    return apiBool([&] {
        auto usb = findInterface(InterfaceHandle);
        require(Value != nullptr, ERROR_INVALID_PARAMETER);
        usb->host().request(Op::SetPipePolicy,
                            Writer().u8(PipeID).u32(PolicyType).blob(Value, ValueLength).bytes);
        // The host took the value, so its length was right: our own wait follows the pipe's.
        if (PolicyType == PIPE_TRANSFER_TIMEOUT && ValueLength == sizeof(ULONG)) {
            ULONG milliseconds;
            // memcpy reads the value because Value comes in as an untyped pointer with no stated
            // alignment.
            std::memcpy(&milliseconds, Value, sizeof milliseconds);
            // The remembered timeout becomes the deadline that ReadPipe and WritePipe pass to the
            // host through pipeDeadline for this pipe.
            usb->deviceFile().rememberPipeTimeout(PipeID, milliseconds);
        }
    });
}

// Sends the caller's capacity along with the request. The returned value is checked against that
// capacity before any copy. On ERROR_INSUFFICIENT_BUFFER, both *ValueLength and Value are left
// unchanged.
BOOL WINAPI WinUsb_GetPipePolicy(WINUSB_INTERFACE_HANDLE InterfaceHandle, UCHAR PipeID,
                                 ULONG PolicyType, PULONG ValueLength, PVOID Value)
{
    return apiBool([&] {
        auto usb = findInterface(InterfaceHandle);
        require(ValueLength != nullptr && Value != nullptr, ERROR_INVALID_PARAMETER);
        std::string answer = usb->host().request(
            Op::GetPipePolicy, Writer().u8(PipeID).u32(PolicyType).u32(*ValueLength).bytes);
        std::string value = Reader(answer).str();
        require(value.size() <= *ValueLength, ERROR_INSUFFICIENT_BUFFER);
        std::memcpy(Value, value.data(), value.size());
        *ValueLength = static_cast<ULONG>(value.size());
    });
}

BOOL WINAPI WinUsb_ControlTransfer(WINUSB_INTERFACE_HANDLE InterfaceHandle,
                                   WINUSB_SETUP_PACKET SetupPacket, PUCHAR Buffer,
                                   ULONG BufferLength, PULONG LengthTransferred,
                                   LPOVERLAPPED Overlapped)
{
    // The count is zeroed before the body runs, so any failure, including an invalid handle,
    // reports 0 transferred.
    setIfGiven(LengthTransferred, 0);
    return apiBool([&] {
        auto usb = findInterface(InterfaceHandle);
        refuseOverlapped(Overlapped);
        require(Buffer != nullptr || BufferLength == 0, ERROR_INVALID_PARAMETER);
        // Bit 7 of the request type is the USB direction bit, set for device-to-host (IN)
        // transfers.
        bool in = (SetupPacket.RequestType & 0x80) != 0;
        // The data stage is capped at whichever is smaller, the setup packet's Length or the
        // caller's buffer. For example, Length 4 with BufferLength 64 gives 4.
        ULONG dataLength = std::min<ULONG>(SetupPacket.Length, BufferLength);
        static_assert(sizeof SetupPacket == 8);
        // An OUT transfer sends dataLength bytes from Buffer, while an IN transfer sends none. The
        // setup packet goes as its 8 raw bytes.
        std::string answer = usb->host().request(
            Op::ControlTransfer, Writer()
                                     .raw(&SetupPacket, sizeof SetupPacket)
                                     .u32(BufferLength)
                                     .blob(Buffer, in ? 0 : dataLength)
                                     .bytes);
        Reader fields(answer);
        std::string inData = fields.str();
        ULONG transferred = fields.u32();
        // The host's data and count must both fit within dataLength. For example, a claimed count
        // of 5 against 4 fails with ERROR_GEN_FAILURE, before Buffer or the count is written.
        require(inData.size() <= dataLength && transferred <= dataLength, ERROR_GEN_FAILURE);
        if (in)
            std::memcpy(Buffer, inData.data(), inData.size());
        setIfGiven(LengthTransferred, transferred);
    });
}

// The data goes out from Buffer through exchange, bounded by the pipe's remembered deadline.
BOOL WINAPI WinUsb_WritePipe(WINUSB_INTERFACE_HANDLE InterfaceHandle, UCHAR PipeID, PUCHAR Buffer,
                             ULONG BufferLength, PULONG LengthTransferred, LPOVERLAPPED Overlapped)
{
    setIfGiven(LengthTransferred, 0);
    return apiBool([&] {
        auto usb = findInterface(InterfaceHandle);
        refuseOverlapped(Overlapped);
        require(Buffer != nullptr || BufferLength == 0, ERROR_INVALID_PARAMETER);
        HostConnection::Answer answer =
            usb->host().exchange(Op::WritePipe, Writer().u8(PipeID).u32(BufferLength).bytes, Buffer,
                                 BufferLength, usb->deviceFile().pipeDeadline(PipeID));
        // Failures carry the bytes taken too, unless the host had nothing to say.
        if (!answer.payload.empty()) {
            // A non-empty payload starts with the number of bytes the host took. It is checked
            // against BufferLength before it reaches the caller.
            ULONG taken = Reader(answer.payload).u32();
            require(taken <= BufferLength, ERROR_GEN_FAILURE);
            setIfGiven(LengthTransferred, taken);
        }
        // The code is checked after the count is set, so a failed write still reports how many
        // bytes were taken.
        require(answer.code == ERROR_SUCCESS, answer.code);
    });
}

// exchangeInto places the data directly into Buffer, bounded by BufferLength and the pipe's
// deadline.
BOOL WINAPI WinUsb_ReadPipe(WINUSB_INTERFACE_HANDLE InterfaceHandle, UCHAR PipeID, PUCHAR Buffer,
                            ULONG BufferLength, PULONG LengthTransferred, LPOVERLAPPED Overlapped)
{
    setIfGiven(LengthTransferred, 0);
    return apiBool([&] {
        auto usb = findInterface(InterfaceHandle);
        refuseOverlapped(Overlapped);
        require(Buffer != nullptr || BufferLength == 0, ERROR_INVALID_PARAMETER);
        HostConnection::BulkAnswer answer =
            usb->host().exchangeInto(Op::ReadPipe, Writer().u8(PipeID).u32(BufferLength).bytes,
                                     Buffer, BufferLength, usb->deviceFile().pipeDeadline(PipeID));
        // The count is set before the code is checked, so a failed read still reports the bytes
        // that arrived.
        setIfGiven(LengthTransferred, answer.count);
        require(answer.code == ERROR_SUCCESS, answer.code);
    });
}

BOOL WINAPI WinUsb_ResetPipe(WINUSB_INTERFACE_HANDLE InterfaceHandle, UCHAR PipeID)
{
    return apiBool([&] {
        findInterface(InterfaceHandle)->host().request(Op::ResetPipe, Writer().u8(PipeID).bytes);
    });
}

/*
 * Finds the present devices of one device interface class through SetupAPI and drives each one
 * over WinUSB. enumerateUsbDevices lists the interfaces, reads vendor and product ids from each
 * hardware id, and keeps only the devices that could be opened once and closed again. A
 * WinUsbDevice must be opened before any transfer: open creates the device file and the WinUSB
 * handle, collects the bulk pipes, sets their policies and timeout, and takes the smallest maximum
 * transfer size, which bulkTransfer uses to cut data into chunks. Every failure throws through
 * ORVEX_FAIL; a system failure also carries the system's text for its error code and is logged as
 * an error line.
 */
#include "winusb.h"

#include "global.h"

#include <windows.h>
#include <setupapi.h>
#include <winusb.h>

#include <boost/algorithm/string/trim.hpp>
#include <boost/format.hpp>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdlib>
#include <optional>

// Takes the code as an argument, for a code that was saved earlier rather than read from
// GetLastError at the point of failure.
#define ORVEX_FAIL_SYSTEM_CODE(message, code) \
    ORVEX_FAIL(::orvex::core::appendSystemError((message), static_cast<int32_t>(code)))

// The error code must be read before anything else can overwrite it.
#define ORVEX_FAIL_SYSTEM(message)                        \
    do {                                                  \
        const DWORD systemError = GetLastError();         \
        ORVEX_FAIL_SYSTEM_CODE((message), systemError);   \
    } while (0)

namespace orvex::core {

namespace {

// Owns one platform handle; Traits gives its invalid value and how it is released.
template <typename Traits>
class ScopedHandle {
public:
    using Handle = typename Traits::Handle;

    // Starts out holding nothing. Copying is deleted, so each handle is released exactly once, by
    // reset or the destructor.
    ScopedHandle() = default;
    ScopedHandle(const ScopedHandle&) = delete;
    ScopedHandle& operator=(const ScopedHandle&) = delete;
    ~ScopedHandle() { reset(); }

    Handle get() const { return handle; }
    bool valid() const { return handle != Traits::invalid(); }
    // Releases the held handle, if any, before taking the replacement. The default argument leaves
    // the object empty.
    void reset(Handle replacement = Traits::invalid())
    {
        if (valid())
            Traits::release(handle);
        handle = replacement;
    }
    // For calls that hand the new handle back through a pointer.
    Handle* receive()
    {
        // Releases any handle already held, so a call that writes a new one through the pointer
        // does not leak the old one.
        reset();
        return &handle;
    }

private:
    Handle handle = Traits::invalid();
};

// CreateFileA reports failure with INVALID_HANDLE_VALUE, not null, so that value marks "no
// handle".
struct DeviceFileTraits {
    using Handle = HANDLE;
    static Handle invalid() { return INVALID_HANDLE_VALUE; }
    static void release(Handle handle) { CloseHandle(handle); }
};

// A WinUSB interface handle is a pointer, so null marks "no handle".
struct WinUsbInterfaceTraits {
    using Handle = WINUSB_INTERFACE_HANDLE;
    static Handle invalid() { return nullptr; }
    static void release(Handle handle) { WinUsb_Free(handle); }
};

struct DeviceInfoSetTraits {
    using Handle = HDEVINFO;
    static Handle invalid() { return INVALID_HANDLE_VALUE; }
    static void release(Handle handle) { SetupDiDestroyDeviceInfoList(handle); }
};

// Stops at the first zero byte, or at size if there is none, so an unterminated buffer never
// causes a read past its end.
std::string textUpToZero(const char* begin, std::size_t size)
{
    return std::string(begin, std::find(begin, begin + size, '\0'));
}

class WinUsbDevice : public UsbDevice {
public:
    WinUsbDevice(int32_t vid, int32_t pid, const std::string& devicePath)
        : UsbDevice(vid, pid), devicePath(devicePath)
    {
    }
    // Dropping the last owner therefore releases both handles, even if close was never called.
    ~WinUsbDevice() override { close(); }

    void open() override;
    void close() override;
    void controlTransfer(bool in, uint8_t request, uint16_t value, uint16_t index,
                         uint8_t* data, uint32_t length) override;
    void bulkTransfer(bool in, int32_t endpoint, uint8_t* data, int32_t length) override;
    void resetPipe(bool in, int32_t endpoint) override;
    void resetDevice() override;
    void setTimeout(uint32_t milliseconds) override;
    uint32_t getTimeout() override { return timeout; }

private:
    void configurePipe(uint8_t pipeId);
    void applyPipeTimeout();
    uint8_t selectPipe(bool in, int32_t endpoint) const;

    std::string devicePath;
    ScopedHandle<DeviceFileTraits> fileHandle;
    ScopedHandle<WinUsbInterfaceTraits> winUsbHandle;
    // Bulk pipes and the transfer size change only in open, which runs under the exclusive API
    // lock; the board's mutex orders everything else.
    std::vector<uint8_t> bulkPipeIds;
    // Replaced by 1000 again on every open. Changed only through setTimeout.
    uint32_t timeout = 1000;
    // Starts at the largest value so that the minimum taken over the pipes in configurePipe can
    // only lower it. With no bulk pipes it stays at this value.
    uint32_t maxTransferSize = 0xFFFFFFFFu;
};

void WinUsbDevice::open()
{
    // Refuses a second open while the file handle is held. close clears it.
    if (fileHandle.valid())
        ORVEX_FAIL("Already opened.");
    fileHandle.reset(CreateFileA(devicePath.c_str(), GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr));
    if (!fileHandle.valid())
        ORVEX_FAIL_SYSTEM("Failed to create handle for device file.");
    if (!WinUsb_Initialize(fileHandle.get(), winUsbHandle.receive()))
        ORVEX_FAIL_SYSTEM("Failed to create WinUSB handle.");

    USB_INTERFACE_DESCRIPTOR descriptor{};
    if (!WinUsb_QueryInterfaceSettings(winUsbHandle.get(), 0, &descriptor))
        ORVEX_FAIL_SYSTEM("Failed to query device interface settings.");

    // Cleared so that a later open lists each pipe only once.
    bulkPipeIds.clear();
    for (uint8_t index = 0; index < descriptor.bNumEndpoints; ++index) {
        WINUSB_PIPE_INFORMATION pipe{};
        if (!WinUsb_QueryPipe(winUsbHandle.get(), 0, index, &pipe))
            ORVEX_FAIL_SYSTEM("Failed to query pipe info.");
        if (pipe.PipeType == UsbdPipeTypeBulk)
            bulkPipeIds.push_back(pipe.PipeId);
    }

    // Reset before each open so that a reopen takes the minimum over the current pipes only. For
    // example, pipes reporting 65536 and 131072 leave 65536.
    maxTransferSize = 0xFFFFFFFFu;
    for (uint8_t pipeId : bulkPipeIds)
        configurePipe(pipeId);
    // Sets 1000 ms on the new pipes, overriding any timeout set before this open.
    setTimeout(1000);
}

void WinUsbDevice::configurePipe(uint8_t pipeId)
{
    UCHAR enable = TRUE;
    // Stalls are cleared automatically and raw I/O is enabled, on each bulk pipe, before its
    // maximum transfer size is read.
    if (!WinUsb_SetPipePolicy(winUsbHandle.get(), pipeId, AUTO_CLEAR_STALL, 1, &enable))
        ORVEX_FAIL_SYSTEM("Can't set Auto Clear Stall.");
    if (!WinUsb_SetPipePolicy(winUsbHandle.get(), pipeId, RAW_IO, 1, &enable))
        ORVEX_FAIL_SYSTEM("Can't set RAW IO.");
    ULONG size = 0;
    ULONG length = sizeof size;
    if (!WinUsb_GetPipePolicy(winUsbHandle.get(), pipeId, MAXIMUM_TRANSFER_SIZE, &length, &size))
        ORVEX_FAIL_SYSTEM("Can't get max transfer size.");
    maxTransferSize = std::min<uint32_t>(maxTransferSize, size);
}

// The WinUSB handle is freed before the file handle it was created from. Calling close on a device
// that is not open does nothing.
void WinUsbDevice::close()
{
    winUsbHandle.reset();
    fileHandle.reset();
}

void WinUsbDevice::controlTransfer(bool in, uint8_t request, uint16_t value, uint16_t index,
                                   uint8_t* data, uint32_t length)
{
    WINUSB_SETUP_PACKET setup{};
    // Standard USB request types for a vendor request to the device: device-to-host for in,
    // host-to-device otherwise.
    setup.RequestType = in ? 0xC0 : 0x40;
    setup.Request = request;
    setup.Value = value;
    setup.Index = index;
    setup.Length = static_cast<USHORT>(length);
    ULONG transferred = 0;
    if (!WinUsb_ControlTransfer(winUsbHandle.get(), setup, data, length & 0xFFFFu, &transferred,
                                nullptr))
        ORVEX_FAIL_SYSTEM("Failure in control transfer.");
    // A short or long control transfer counts as a failure, even when the call itself succeeded.
    if (transferred != length)
        ORVEX_FAIL("Invalid transfer counter in control transfer.");
}

// Compares the endpoint number with the low 7 bits of the pipe id and the direction with its top
// bit. For example, endpoint 2 with in set matches pipe 0x82, and with in clear it matches pipe
// 0x02.
uint8_t WinUsbDevice::selectPipe(bool in, int32_t endpoint) const
{
    for (uint8_t pipeId : bulkPipeIds)
        if ((pipeId & 0x7F) == endpoint && ((pipeId & 0x80) != 0) == in)
            return pipeId;
    ORVEX_FAIL("This device does not offer communication with this endpoint.");
}

// Sends or fills the buffer in chunks of at most maxTransferSize bytes, moving forward by what
// each call reports. For example, 100000 bytes with a maximum of 65536 are moved as 65536 and then
// 34464. A partial read or write simply leads to another call for the rest. A length of 0 or less
// moves nothing and is not an error.
void WinUsbDevice::bulkTransfer(bool in, int32_t endpoint, uint8_t* data, int32_t length)
{
    const uint8_t pipeId = selectPipe(in, endpoint);
    // Chunks of 0 bytes would never finish the transfer.
    if (length > 0 && maxTransferSize == 0)
        ORVEX_FAIL("The device's bulk pipes report a maximum transfer size of 0.");
    int32_t remaining = length;
    int32_t done = 0;
    while (remaining > 0) {
        const ULONG chunk = std::min<uint32_t>(maxTransferSize, static_cast<uint32_t>(remaining));
        ULONG transferred = 0;
        if (in) {
            if (!WinUsb_ReadPipe(winUsbHandle.get(), pipeId, data + done, chunk, &transferred,
                                 nullptr))
                ORVEX_FAIL_SYSTEM("Failed to read data from device (using bulk transfer).");
        } else {
            if (!WinUsb_WritePipe(winUsbHandle.get(), pipeId, data + done, chunk, &transferred,
                                  nullptr))
                ORVEX_FAIL_SYSTEM("Failed to write data to device (using bulk transfer).");
        }
        remaining -= static_cast<int32_t>(transferred);
        done += static_cast<int32_t>(transferred);
    }
    // This can only happen when a call reports more bytes than its chunk asked for.
    if (remaining < 0)
        ORVEX_FAIL("Invalid transfer counter in transfer.");
}

void WinUsbDevice::resetPipe(bool in, int32_t endpoint)
{
    if (!WinUsb_ResetPipe(winUsbHandle.get(), selectPipe(in, endpoint)))
        ORVEX_FAIL_SYSTEM("Can't reset pipe.");
}

// Resets every bulk pipe in turn and stops at the first one that fails.
void WinUsbDevice::resetDevice()
{
    for (uint8_t pipeId : bulkPipeIds)
        if (!WinUsb_ResetPipe(winUsbHandle.get(), pipeId))
            ORVEX_FAIL_SYSTEM("Can't reset device.");
}

void WinUsbDevice::setTimeout(uint32_t milliseconds)
{
    // Stored before being applied, so getTimeout reports the new value even when applying it
    // fails.
    timeout = milliseconds;
    applyPipeTimeout();
}

void WinUsbDevice::applyPipeTimeout()
{
    // Every pipe is set even after one failed, so that none keeps an old timeout only because it
    // came later in the list (a design transfer's raised 10 s among them); the first failure is
    // reported.
    std::optional<DWORD> firstError;
    // With no bulk pipes nothing is set and no error is raised.
    for (uint8_t pipeId : bulkPipeIds) {
        ULONG value = timeout;
        if (!WinUsb_SetPipePolicy(winUsbHandle.get(), pipeId, PIPE_TRANSFER_TIMEOUT, sizeof value,
                                  &value) &&
            !firstError)
            firstError = GetLastError();
    }
    if (firstError)
        ORVEX_FAIL_SYSTEM_CODE("Can't set USB transfer timeout.", *firstError);
}

// Filled in by refresh. enumerateUsbDevices reads only devicePath and hardwareId.
struct DeviceInterfaceRecord {
    std::string devicePath;
    std::string friendlyName;
    std::string deviceDescription;
    std::string driver;
    std::string hardwareId;
    std::string locationInformation;
    std::string instanceId;
};

// One SetupAPI device information set and what it lists, for the length of one enumeration.
class DeviceInterfaceList {
public:
    // Keeps the pointer, so the GUID must outlive the list.
    explicit DeviceInterfaceList(const GUID* interfaceGuid) : interfaceGuid(interfaceGuid) {}
    DeviceInterfaceList(const DeviceInterfaceList&) = delete;
    DeviceInterfaceList& operator=(const DeviceInterfaceList&) = delete;
    ~DeviceInterfaceList() { deviceInfoSet.reset(); }

    void refresh();
    std::string getRegistryProperty(uint32_t property, SP_DEVINFO_DATA& device);
    // No bounds check: the index must be below size().
    DeviceInterfaceRecord at(int index) const { return records[static_cast<std::size_t>(index)]; }
    std::size_t size() const { return records.size(); }

private:
    ScopedHandle<DeviceInfoSetTraits> deviceInfoSet;
    const GUID* interfaceGuid;
    std::vector<DeviceInterfaceRecord> records;
};

// Destroys any earlier set before building the new one. Only present devices that expose the
// interface are listed. The loop ends at the first index for which SetupDiEnumDeviceInterfaces
// returns false.
void DeviceInterfaceList::refresh()
{
    deviceInfoSet.reset();
    records.clear();
    deviceInfoSet.reset(SetupDiGetClassDevsA(interfaceGuid, nullptr, nullptr,
                                             DIGCF_PRESENT | DIGCF_DEVICEINTERFACE));
    if (!deviceInfoSet.valid())
        ORVEX_FAIL_SYSTEM("Failure in enumeration (SetupDiGetClassDevsA() failed).");

    SP_DEVICE_INTERFACE_DATA interfaceData{};
    interfaceData.cbSize = sizeof interfaceData;
    for (DWORD index = 0; SetupDiEnumDeviceInterfaces(deviceInfoSet.get(), nullptr, interfaceGuid,
                                                      index, &interfaceData);
         ++index) {
        DWORD required = 0;
        // Called with no buffer only to learn the required size, so its expected failure is not
        // checked.
        SetupDiGetDeviceInterfaceDetailA(deviceInfoSet.get(), &interfaceData, nullptr, 0,
                                         &required, nullptr);
        // Never smaller than the structure whose cbSize is written into it.
        std::vector<char> buffer(std::max<std::size_t>(required,
                                                       sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)),
                                 0);
        auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(buffer.data());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof device;
        if (!SetupDiGetDeviceInterfaceDetailA(deviceInfoSet.get(), &interfaceData, detail,
                                              static_cast<DWORD>(buffer.size()), nullptr, &device))
            ORVEX_FAIL_SYSTEM("Failure in enumeration (SetupDiGetInterfaceDetailA() failed).");

        DeviceInterfaceRecord record;
        record.locationInformation = getRegistryProperty(SPDRP_LOCATION_INFORMATION, device);
        // The path is read from the DevicePath member up to its terminating zero, and never past
        // the end of the buffer.
        const std::size_t pathOffset = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);
        record.devicePath = textUpToZero(buffer.data() + pathOffset, buffer.size() - pathOffset);
        record.friendlyName = getRegistryProperty(SPDRP_FRIENDLYNAME, device);
        record.deviceDescription = getRegistryProperty(SPDRP_DEVICEDESC, device);
        record.driver = getRegistryProperty(SPDRP_DRIVER, device);
        record.hardwareId = getRegistryProperty(SPDRP_HARDWAREID, device);

        SP_DEVINFO_DATA element{};
        element.cbSize = sizeof element;
        // Looks up the device element by the same index as the interface, in order to read its
        // instance id.
        if (!SetupDiEnumDeviceInfo(deviceInfoSet.get(), index, &element))
            ORVEX_FAIL_SYSTEM("Failure in enumeration (SetupDiEnumDeviceInfo() failed).");
        DWORD idSize = 0;
        // A size query, like the one above. Its failure is not checked.
        SetupDiGetDeviceInstanceIdA(deviceInfoSet.get(), &element, nullptr, 0, &idSize);
        std::vector<char> instanceId(idSize, 0);
        if (!SetupDiGetDeviceInstanceIdA(deviceInfoSet.get(), &element, instanceId.data(), idSize,
                                         nullptr))
            ORVEX_FAIL_SYSTEM("Failure in enumeration (SetupDiGetDeviceInstanceIdA() failed).");
        record.instanceId = textUpToZero(instanceId.data(), instanceId.size());

        records.push_back(std::move(record));
    }
}

std::string DeviceInterfaceList::getRegistryProperty(uint32_t property, SP_DEVINFO_DATA& device)
{
    // A property the device lacks reports size 0 and gives an empty string instead of a failure.
    DWORD size = 0;
    SetupDiGetDeviceRegistryPropertyA(deviceInfoSet.get(), &device, property, nullptr, nullptr, 0,
                                      &size);
    if (size == 0)
        return {};
    std::vector<BYTE> value(size, 0);
    if (!SetupDiGetDeviceRegistryPropertyA(deviceInfoSet.get(), &device, property, nullptr,
                                           value.data(), size, nullptr))
        ORVEX_FAIL_SYSTEM("Failure in enumeration (SetupDiGetDeviceRegistryPropertyA(" +
                          std::to_string(property) + ") failed).");
    // Of a list of strings only the first one counts.
    return textUpToZero(reinterpret_cast<const char*>(value.data()), value.size());
}

}  // namespace

std::string appendSystemError(const std::string& message, int32_t code)
{
    // If the system has no text for the code, the buffer stays all zeros and the text is empty.
    char buffer[1024] = {};
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, static_cast<DWORD>(code),
                   MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), buffer, sizeof buffer, nullptr);
    std::string text = textUpToZero(buffer, sizeof buffer);
    // Trimmed so that the line break at the end of a system message does not land inside the
    // brackets.
    boost::algorithm::trim(text);
    std::string extended = message + " [ => System error: " + text + " ]";
    // Logged here, so the error line is written even when a caller catches the exception.
    writeLog(LogKind::Error, extended);
    return extended;
}

// Case is ignored. The text must start with usb\vid_ and have pid_ at offset 13. Four hex digits
// at offsets 8 and 17 give the ids. For example, USB\VID_1234&PID_ABCD gives 0x1234 and 0xABCD.
// Otherwise it throws, and because enumerateUsbDevices does not catch this, the whole enumeration
// fails.
std::pair<int32_t, int32_t> parseHardwareId(const std::string& hardwareId)
{
    std::string lower = hardwareId;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.size() < 17 || lower.compare(0, 8, "usb\\vid_") != 0 ||
        lower.compare(13, 4, "pid_") != 0)
        ORVEX_FAIL("Failure in enumeration (incompatible HWID string(" + hardwareId + ")).");
    const auto hex = [&](std::size_t position) {
        return static_cast<int32_t>(std::strtoul(lower.substr(position, 4).c_str(), nullptr, 16));
    };
    return {hex(8), hex(17)};
}

std::vector<std::shared_ptr<UsbDevice>> enumerateUsbDevices()
{
    const GUID deviceInterfaceGuid = {0x3B9FB65E, 0x45C1, 0x4431,
                                      {0x89, 0x71, 0xA8, 0xB6, 0x52, 0xC4, 0xB8, 0x18}};
    std::vector<std::shared_ptr<UsbDevice>> result;
    DeviceInterfaceList list(&deviceInterfaceGuid);
    list.refresh();
    for (std::size_t index = 0; index < list.size(); ++index) {
        const DeviceInterfaceRecord record = list.at(static_cast<int>(index));
        const auto [vid, pid] = parseHardwareId(record.hardwareId);
        auto device = std::make_shared<WinUsbDevice>(vid, pid, record.devicePath);
        // Any exception from open is logged as the in-use warning, and the device is left out.
        bool opened = false;
        try {
            device->open();
            opened = true;
        } catch (const std::exception&) {
            if (logEnabled(LogKind::Warning))
                writeLog(LogKind::Warning,
                         (boost::format("   Device with V:P %04x:%04x already in use.") % vid % pid)
                             .str());
        }
        // Closed whichever way the probe went, so every returned device is closed and must be
        // opened again before use.
        device->close();
        if (opened)
            result.push_back(std::move(device));
    }
    return result;
}

}  // namespace orvex::core

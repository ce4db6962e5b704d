// The board's USB device as the rest of the library sees it, and the enumeration that finds them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace orvex::core {

// Every operation reports failure by throwing std::runtime_error.
class UsbDevice {
public:
    UsbDevice(int32_t vid, int32_t pid) : vid(vid), pid(pid) {}
    UsbDevice(const UsbDevice&) = delete;
    UsbDevice& operator=(const UsbDevice&) = delete;
    virtual ~UsbDevice() = default;

    virtual void open() = 0;
    virtual void close() = 0;  // never throws
    virtual void controlTransfer(bool in, uint8_t request, uint16_t value, uint16_t index,
                                 uint8_t* data, uint32_t length) = 0;
    // Moves exactly length bytes on the bulk pipe of that endpoint number and direction.
    virtual void bulkTransfer(bool in, int32_t endpoint, uint8_t* data, int32_t length) = 0;
    virtual void resetPipe(bool in, int32_t endpoint) = 0;
    virtual void resetDevice() = 0;
    virtual void setTimeout(uint32_t milliseconds) = 0;
    virtual uint32_t getTimeout() = 0;

    const int32_t vid;
    const int32_t pid;
};

// The openable devices of the boards' interface class, closed, in interface order.
std::vector<std::shared_ptr<UsbDevice>> enumerateUsbDevices();

// Vendor and product id of a hardware id "usb\vid_vvvv&pid_pppp...".
std::pair<int32_t, int32_t> parseHardwareId(const std::string& hardwareId);

// message + " [ => System error: <system text> ]", also written as an ERR line.
std::string appendSystemError(const std::string& message, int32_t code);

}  // namespace orvex::core

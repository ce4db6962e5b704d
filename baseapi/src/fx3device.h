// One opened board: its protocol of vendor requests and command-headed bulk transfers.
#pragma once

#include "winusb.h"

#include <boost/thread/lock_guard.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orvex::core {

// Writes the 8-byte command header of a block transfer.
void buildCommandHeader(uint8_t* header, uint32_t address, std::size_t length, bool read,
                        bool constantAddress);

class Fx3Device {
public:
    explicit Fx3Device(std::shared_ptr<UsbDevice> usb);
    Fx3Device(const Fx3Device&) = delete;
    Fx3Device& operator=(const Fx3Device&) = delete;

    void getFirmwareVersion(int32_t* major, int32_t* minor, int32_t* build);
    std::string getSerialNumber();
    int32_t getDerivateId();
    std::string getDerivateInfo();
    std::string getUserId();
    void setUserId(const std::string& text);
    void resetFpga();
    // data is already in the board's bit order.
    void programFpga(const uint8_t* data, int32_t size);
    void readBlock(uint32_t address, void* data, std::size_t size, int32_t flags);
    void writeBlock(uint32_t address, const void* data, std::size_t size, int32_t flags);
    uint32_t readRegister(uint32_t address);
    void writeRegister(uint32_t address, uint32_t value);
    void setTimeout(uint32_t milliseconds);

    const std::shared_ptr<UsbDevice>& usbDevice() const { return usb; }

private:
    std::vector<uint8_t> readField(uint16_t position, std::size_t length);
    uint8_t configurationStatus(uint8_t request);
    void growScratch(std::size_t length);

    // Serialises every operation on this board, so a command unit and its data are never split
    // by another thread's transfer; recursive because operations call each other.
    boost::recursive_mutex mutex;
    const int32_t inEndpoint = 6;
    const int32_t outEndpoint = 2;
    const std::size_t transferUnit = 8192;
    // Guarded by mutex; only grows, so a steady stream of equal blocks allocates once.
    std::vector<uint8_t> scratch;
    std::shared_ptr<UsbDevice> usb;
};

}  // namespace orvex::core

/*
 * Drives one opened board over a shared UsbDevice. Info fields, firmware version and FPGA
 * configuration use vendor control requests, while block and register traffic uses bulk transfers
 * whose first 8192-byte unit starts with the 8-byte header from buildCommandHeader. Each board
 * operation holds the recursive mutex, so readRegister, writeRegister and programFpga can call
 * readBlock, writeBlock and resetFpga under the same lock. The block methods share the scratch
 * buffer, which only grows.
 */
#include "fx3device.h"

#include "global.h"

#include <boost/numeric/conversion/cast.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <thread>

namespace orvex::core {

namespace {

// Vendor requests of the board's controller.
constexpr uint8_t requestFirmwareVersion = 2;
// Start and end configuration answer with one status byte, and programFpga treats zero as failure.
constexpr uint8_t requestStartConfiguration = 4;
constexpr uint8_t requestEndConfiguration = 5;
constexpr uint8_t requestResetFpga = 6;
constexpr uint8_t requestWriteInfo = 7;
constexpr uint8_t requestReadInfo = 8;

// Fields of the information memory: position and length.
constexpr uint16_t serialNumberField = 0x10;
constexpr std::size_t serialNumberLength = 16;
// The derivate field holds the id in byte 0 and the text in bytes 1 to 31, hence the 31-character
// limit.
constexpr uint16_t derivateField = 0x20;
constexpr std::size_t derivateLength = 32;
constexpr uint16_t userIdField = 0x40;
constexpr std::size_t userIdLength = 64;

// setUserId fills unused bytes with it, and fieldText stops on it, so an all-0xFF field reads as
// empty.
constexpr uint8_t erasedByte = 0xFF;
constexpr uint32_t configurationTimeout = 10000;

// An erased byte ends a text like a zero does.
std::string fieldText(const uint8_t* begin, const uint8_t* end)
{
    return std::string(begin, std::find_if(begin, end, [](uint8_t b) {
                                  return b == 0 || b == erasedByte;
                              }));
}

// Little-endian: 0x12345678 is stored as 78 56 34 12.
void store32(uint8_t* at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Examples with unit 8192: 4 gives 8192, 8192 stays 8192, and 0 stays 0.
std::size_t roundUp(std::size_t size, std::size_t unit)
{
    return (size + unit - 1) / unit * unit;
}

// programFpga pauses three times, which is the 300 ms the header adds to programming.
void pause()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// A step of a recovery: its own failure must not hide the failure that is being recovered from.
template <typename Step>
void bestEffort(Step&& step) noexcept
{
    try {
        step();
    } catch (...) {
    }
}

}  // namespace

// The length must fit in 24 bits, and bits 24 to 29 stay zero. Example: a 4-byte read at 0x10 with
// an incrementing address gives word 0x40000004 and the bytes 04 00 00 40 10 00 00 00.
void buildCommandHeader(uint8_t* header, uint32_t address, std::size_t length, bool read,
                        bool constantAddress)
{
    if (length > 0xFFFFFFu)
        ORVEX_FAIL("Packet size too large.");
    uint32_t word = static_cast<uint32_t>(length);
    if (!constantAddress)
        word |= 1u << 30;
    if (!read)
        word |= 1u << 31;
    store32(header, word);
    store32(header + 4, address);
}

Fx3Device::Fx3Device(std::shared_ptr<UsbDevice> usb) : usb(std::move(usb)) {}

// Takes no lock of its own, because every caller already holds the mutex.
std::vector<uint8_t> Fx3Device::readField(uint16_t position, std::size_t length)
{
    std::vector<uint8_t> field(length);
    usb->controlTransfer(true, requestReadInfo, position, 0, field.data(),
                         static_cast<uint32_t>(length));
    return field;
}

// Major and minor are sign-extended from bytes, so a 0xFF reply reads as -1.
void Fx3Device::getFirmwareVersion(int32_t* major, int32_t* minor, int32_t* build)
{
    boost::lock_guard<boost::recursive_mutex> lock(mutex);
    uint8_t version[4] = {};
    usb->controlTransfer(true, requestFirmwareVersion, 4, 0, version, sizeof version);
    *major = static_cast<int8_t>(version[0]);
    *minor = static_cast<int8_t>(version[1]);
    *build = 0;
}

std::string Fx3Device::getSerialNumber()
{
    boost::lock_guard<boost::recursive_mutex> lock(mutex);
    const auto field = readField(serialNumberField, serialNumberLength);
    return fieldText(field.data(), field.data() + field.size());
}

// numeric_cast throws for any negative byte (0x80 to 0xFF), so a success always returns 0 to 127.
int32_t Fx3Device::getDerivateId()
{
    boost::lock_guard<boost::recursive_mutex> lock(mutex);
    const auto field = readField(derivateField, derivateLength);
    // The id is a signed byte on the board: an erased 0xFF is no id.
    return boost::numeric_cast<uint8_t>(static_cast<int8_t>(field[0]));
}

std::string Fx3Device::getDerivateInfo()
{
    boost::lock_guard<boost::recursive_mutex> lock(mutex);
    const auto field = readField(derivateField, derivateLength);
    return fieldText(field.data() + 1, field.data() + field.size());
}

std::string Fx3Device::getUserId()
{
    boost::lock_guard<boost::recursive_mutex> lock(mutex);
    const auto field = readField(userIdField, userIdLength);
    return fieldText(field.data(), field.data() + field.size());
}

// The limit of 63 leaves at least one 0xFF byte to end the text. An empty text writes 64 erased
// bytes.
void Fx3Device::setUserId(const std::string& text)
{
    boost::lock_guard<boost::recursive_mutex> lock(mutex);
    if (text.size() >= userIdLength) {
        const std::string message = "User id is limited to 63 bytes.";
        writeLog(LogKind::Error, message);
        ORVEX_FAIL(message);
    }
    std::vector<uint8_t> field(userIdLength, erasedByte);
    std::copy(text.begin(), text.end(), field.begin());
    usb->controlTransfer(false, requestWriteInfo, userIdField, 0, field.data(),
                         static_cast<uint32_t>(field.size()));
}

void Fx3Device::resetFpga()
{
    boost::lock_guard<boost::recursive_mutex> lock(mutex);
    usb->controlTransfer(false, requestResetFpga, 0, 0, nullptr, 0);
}

uint8_t Fx3Device::configurationStatus(uint8_t request)
{
    uint8_t status = 0;
    usb->controlTransfer(true, request, 0, 0, &status, 1);
    return status;
}

// The order is: start status, out-pipe reset, raised timeout, design, restored timeout, end
// status. Only then come the resets, with three 100 ms pauses. resetFpga relocks the recursive
// mutex.
void Fx3Device::programFpga(const uint8_t* data, int32_t size)
{
    boost::lock_guard<boost::recursive_mutex> lock(mutex);
    if (configurationStatus(requestStartConfiguration) == 0) {
        bestEffort([&] { configurationStatus(requestEndConfiguration); });
        ORVEX_FAIL("FPGA - InitB has not been toggled.");
    }
    usb->resetPipe(false, outEndpoint);

    const uint32_t savedTimeout = usb->getTimeout();
    // Every step from the raise on is tried whatever failed before it (a board pulled during the
    // transfer fails them all); the first failure is the one reported.
    std::exception_ptr failure;
    const auto attempt = [&failure](auto&& step) {
        try {
            step();
        } catch (...) {
            if (!failure)
                failure = std::current_exception();
        }
    };
    attempt([&] {
        // Set back afterwards even if it fails: a raise that failed half-way has already stored
        // the new value.
        usb->setTimeout(configurationTimeout);
        // The trailing 0xFF bytes clock the FPGA through its start-up after the last word.
        const int32_t length = boost::numeric_cast<int32_t>(static_cast<std::size_t>(size) + 16);
        // Example: a 4096-byte design goes out as 4112 bytes. numeric_cast throws if size plus 16
        // leaves int32_t.
        std::vector<uint8_t> buffer(static_cast<std::size_t>(length), 0xFF);
        std::copy(data, data + size, buffer.begin());
        usb->bulkTransfer(false, outEndpoint, buffer.data(), length);
    });
    attempt([&] { usb->setTimeout(savedTimeout); });
    uint8_t done = 0;
    // The end status is asked for even after a failure, but it is judged only when nothing failed.
    attempt([&] { done = configurationStatus(requestEndConfiguration); });
    if (failure)
        std::rethrow_exception(failure);
    if (done == 0)
        ORVEX_FAIL("FPGA - Done pin has not been toggled, data corruption or invalid design.");
    pause();
    usb->resetDevice();
    pause();
    resetFpga();
    pause();
}

void Fx3Device::growScratch(std::size_t length)
{
    if (scratch.size() < length)
        scratch.resize(length);
}

// Only the first 8 bytes of the command unit are set, and the rest is whatever scratch held. A
// size that is a multiple of 8192, zero included, goes straight into data. Example: size 4 reads
// 8192 bytes into scratch and copies 4.
void Fx3Device::readBlock(uint32_t address, void* data, std::size_t size, int32_t flags)
{
    boost::lock_guard<boost::recursive_mutex> lock(mutex);
    growScratch(transferUnit);
    buildCommandHeader(scratch.data(), address, size, true, (flags & 1) != 0);
    usb->bulkTransfer(false, outEndpoint, scratch.data(),
                      boost::numeric_cast<int32_t>(transferUnit));
    if (size % transferUnit == 0) {
        usb->bulkTransfer(true, inEndpoint, static_cast<uint8_t*>(data),
                          boost::numeric_cast<int32_t>(size));
        return;
    }
    // The board always delivers whole units.
    const std::size_t rounded = roundUp(size, transferUnit);
    growScratch(rounded);
    usb->bulkTransfer(true, inEndpoint, scratch.data(), boost::numeric_cast<int32_t>(rounded));
    std::memcpy(data, scratch.data(), size);
}

// The header unit and the data, padded to whole units, go out in one transfer. Example: 4 bytes
// send 16384. Size 0 sends only the 8192-byte header unit.
void Fx3Device::writeBlock(uint32_t address, const void* data, std::size_t size, int32_t flags)
{
    boost::lock_guard<boost::recursive_mutex> lock(mutex);
    // The header refuses a block that is too long before the buffer grows for it.
    growScratch(transferUnit);
    buildCommandHeader(scratch.data(), address, size, false, (flags & 1) != 0);
    const std::size_t padded = roundUp(size, transferUnit);
    growScratch(transferUnit + padded);
    if (size > 0)
        std::memcpy(scratch.data() + transferUnit, data, size);
    usb->bulkTransfer(false, outEndpoint, scratch.data(),
                      boost::numeric_cast<int32_t>(transferUnit + padded));
}

// A 4-byte read still moves a full unit each way, then the bytes are assembled little-endian.
uint32_t Fx3Device::readRegister(uint32_t address)
{
    boost::lock_guard<boost::recursive_mutex> lock(mutex);
    uint8_t bytes[4];
    readBlock(address, bytes, sizeof bytes, 0);
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

void Fx3Device::writeRegister(uint32_t address, uint32_t value)
{
    boost::lock_guard<boost::recursive_mutex> lock(mutex);
    uint8_t bytes[4];
    store32(bytes, value);
    writeBlock(address, bytes, sizeof bytes, 0);
}

void Fx3Device::setTimeout(uint32_t milliseconds)
{
    boost::lock_guard<boost::recursive_mutex> lock(mutex);
    usb->setTimeout(milliseconds);
}

}  // namespace orvex::core

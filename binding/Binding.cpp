#include "Binding.h"

#include "TextBuffer.h"

#include <orvex.h>

#include <stdexcept>
#include <utility>

namespace orvex {

namespace {

// Advanced by every enumerate; entries of an older round are refused. One thread enumerates and
// opens at a time in each program, so a plain counter will do.
int32_t enumerationRound = 0;

template <typename Read>
std::string readText(int32_t handle, Read read)
{
    if (handle == -1)
        return {};
    try {
        std::vector<char> buffer = detail::textBuffer();
        checkResult(read(handle, buffer.data()));
        return detail::textOf(buffer);
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace

std::string Version::toString() const
{
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(build);
}

void checkResult(int32_t result)
{
    if (result == 0)
        return;
    std::vector<char> buffer = detail::textBuffer();
    OxGetLastErrorText(result, buffer.data());
    throw std::runtime_error(detail::textOf(buffer));
}

void init()
{
    checkResult(OxInit());
}

void cleanup()
{
    checkResult(OxCleanup());
}

Version getVersion()
{
    Version version;
    checkResult(OxGetVersion(&version.major, &version.minor, &version.build));
    return version;
}

void setLogLevel(int32_t level)
{
    checkResult(OxSetLogLevel(level));
}

std::vector<DeviceEntry> enumerate(uint16_t vid, uint16_t pid)
{
    // First, so that even a failed enumeration outdates every older entry.
    ++enumerationRound;
    int32_t count = 0;
    checkResult(OxEnumerate(vid, pid, &count));
    std::vector<DeviceEntry> entries;
    for (int32_t i = 0; i < count; ++i)
        entries.push_back(DeviceEntry{DeviceInfo{-1, vid, pid}, i, enumerationRound});
    return entries;
}

std::string DeviceInfo::getSerialNumber() const
{
    return readText(handle, OxGetSerialNumber);
}

std::string DeviceInfo::getUserId() const
{
    return readText(handle, OxGetUserId);
}

std::string DeviceInfo::getDerivateInfo() const
{
    return readText(handle, OxGetDerivateInfo);
}

Version DeviceInfo::getFirmwareVersion() const
{
    Version version;
    if (handle == -1)
        return version;
    try {
        // The library writes the numbers only on success.
        checkResult(OxGetFirmwareVersion(handle, &version.major, &version.minor, &version.build));
    } catch (const std::exception&) {
    }
    return version;
}

void DeviceInfo::setUserId(const std::string& text) const
{
    if (handle == -1)
        throw std::runtime_error("Device not opened.");
    const std::vector<char> buffer = detail::textBuffer(text);
    checkResult(OxSetUserId(handle, buffer.data()));
}

namespace {

// The entry's identity with the handle of a new opening. Shared by the two ways to open, so that
// a program that uses one of them does not carry the other.
DeviceInfo openHandle(const DeviceEntry& entry)
{
    if (entry.round != enumerationRound)
        throw std::runtime_error("Invalid enumeration round.");
    DeviceInfo opened = entry.info;
    opened.handle = -1;
    checkResult(OxOpen(entry.index, &opened.handle));
    return opened;
}

}  // namespace

std::shared_ptr<Device> DeviceEntry::openShared(bool owning) const
{
    return std::make_shared<Device>(Device(openHandle(*this), owning));
}

Device DeviceEntry::open(bool owning) const
{
    return Device(openHandle(*this), owning);
}

Device::Device(const DeviceInfo& info, bool owning)
    : info_(info), handle_(info.handle), closed_(!owning)
{
}

Device::Device(Device&& other) noexcept
    : info_(other.info_), handle_(std::exchange(other.handle_, -1)),
      closed_(std::exchange(other.closed_, true))
{
}

Device::~Device()
{
    try {
        close();
    } catch (const std::exception&) {
        // A destructor reports nothing; the device counts as closed already.
    }
}

void Device::close()
{
    if (closed_)
        return;
    const int32_t result = OxClose(handle_);
    handle_ = -1;
    closed_ = true;
    checkResult(result);
}

void Device::programFpgaFromBin(const std::string& path)
{
    checkResult(OxProgramFpgaFromBin(handle_, path.c_str()));
}

void Device::programFpgaFromMemory(const void* data, int32_t size, bool compressed)
{
    checkResult(OxProgramFpgaFromMemory(handle_, data, size, compressed ? 1 : 0));
}

// Each overload calls the library itself, so that a program carries only the forms it uses.
void Device::readBlock(uint32_t address, std::vector<uint8_t>& data, int32_t flags)
{
    checkResult(OxReadBlock(handle_, address, data.data(), static_cast<int32_t>(data.size()), flags));
}

void Device::readBlock(uint32_t address, void* data, int32_t size, int32_t flags)
{
    checkResult(OxReadBlock(handle_, address, data, size, flags));
}

void Device::writeBlock(uint32_t address, const void* data, int32_t size, int32_t flags)
{
    checkResult(OxWriteBlock(handle_, address, data, size, flags));
}

void Device::writeBlock(uint32_t address, const std::vector<uint8_t>& data, int32_t flags)
{
    checkResult(OxWriteBlock(handle_, address, data.data(), static_cast<int32_t>(data.size()), flags));
}

uint32_t Device::readRegister(uint32_t address)
{
    uint32_t value = 0;
    checkResult(OxReadRegister(handle_, address, &value));
    return value;
}

void Device::writeRegister(uint32_t address, uint32_t value)
{
    checkResult(OxWriteRegister(handle_, address, value));
}

void Device::resetFpga()
{
    checkResult(OxResetFpga(handle_));
}

void Device::setTimeout(uint32_t milliseconds)
{
    checkResult(OxSetTimeout(handle_, milliseconds));
}

}  // namespace orvex

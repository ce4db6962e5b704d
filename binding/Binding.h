// The programs' only way to the core library: failures become exceptions with the library's own
// text, open boards become objects that close themselves, enumerations come with a round number.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orvex {

struct Version {
    int32_t major = 0;
    int32_t minor = 0;
    int32_t build = 0;

    std::string toString() const;
};

// Throws std::runtime_error with the library's text for any result but 0.
void checkResult(int32_t result);

void init();
void cleanup();
Version getVersion();
void setLogLevel(int32_t level);

// The identity of one board; the getters never throw and give "" or {0, 0, 0} on any failure.
struct DeviceInfo {
    int32_t handle = -1;  // -1: not open
    uint16_t vid = 0;
    uint16_t pid = 0;

    std::string getSerialNumber() const;
    std::string getUserId() const;
    std::string getDerivateInfo() const;
    Version getFirmwareVersion() const;
    // Texts of 16,384 bytes or more are cut to their first 16,383.
    void setUserId(const std::string& text) const;
};

class Device;

// One board of the last enumeration; refused once another enumeration has been made.
struct DeviceEntry {
    DeviceInfo info;
    int32_t index = 0;
    int32_t round = 0;

    std::shared_ptr<Device> openShared(bool owning) const;
    Device open(bool owning) const;
};

std::vector<DeviceEntry> enumerate(uint16_t vid, uint16_t pid);

// An open board. Move-only: two owning copies would close one handle twice.
class Device {
public:
    Device(Device&& other) noexcept;
    Device& operator=(Device&&) = delete;
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;
    ~Device();

    // info keeps the handle it was opened with, also after close.
    const DeviceInfo& info() const { return info_; }
    int32_t handle() const { return handle_; }
    bool closed() const { return closed_; }

    // Counts as closed before a failure of the library is thrown, so it is never tried again.
    void close();

    void programFpgaFromBin(const std::string& path);
    void programFpgaFromMemory(const void* data, int32_t size, bool compressed);
    void readBlock(uint32_t address, std::vector<uint8_t>& data, int32_t flags);
    void readBlock(uint32_t address, void* data, int32_t size, int32_t flags);
    void writeBlock(uint32_t address, const void* data, int32_t size, int32_t flags);
    void writeBlock(uint32_t address, const std::vector<uint8_t>& data, int32_t flags);
    uint32_t readRegister(uint32_t address);
    void writeRegister(uint32_t address, uint32_t value);
    void resetFpga();
    void setTimeout(uint32_t milliseconds);

private:
    friend struct DeviceEntry;
    Device(const DeviceInfo& info, bool owning);

    DeviceInfo info_;
    int32_t handle_;
    bool closed_;
};

}  // namespace orvex

// The older device API seen through exceptions and value records. Every failing call becomes a
// std::runtime_error with the library's own text; nothing is retried or released behind the
// caller's back. Used from one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fwloadsvc {

// Counts the enumerations, so that an entry of an older one cannot open a board.
extern int32_t enumerationRound;

struct DmDeviceInfo {
    int32_t id = -1;  // -1 in an enumeration entry; the handle in an opened device
    std::string name;
    int32_t state = 0;  // 2: the board waits for its firmware
    int32_t extra = -1;
    int32_t vendorId = -1;
    int32_t productId = -1;
};

class DmDevice;

struct DmEnumEntry : DmDeviceInfo {
    DmEnumEntry(DmDeviceInfo info, int32_t index, int32_t round);

    DmDeviceInfo Info() const { return *this; }
    // Refuses an entry of an older enumeration without asking the library.
    DmDevice Open() const;

    int32_t index;
    int32_t round;
};

// An opened board. Destroying it does not close the handle: only Close does.
class DmDevice : public DmDeviceInfo {
public:
    DmDevice() = default;
    DmDevice(DmDeviceInfo info, int32_t handle);

    void Int0(int32_t type, const std::string& path);
    void Close();

    int32_t handle = -1;
};

void CheckResult(int32_t result);
void InitLibrary(const std::string& path);
void DeInitLibrary();
std::vector<DmEnumEntry> EnumerateDevices(int32_t filter);

}  // namespace fwloadsvc

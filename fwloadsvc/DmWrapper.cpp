/*
 * Wraps the device API's integer-result calls. CheckResult turns any non-zero result into a
 * runtime_error carrying the library's text. EnumerateDevices raises a shared round counter and
 * stamps each entry with it, so Open refuses an entry from an earlier enumeration. An opened
 * device copies its entry's info with the handle as its id.
 */
#include "DmWrapper.h"

#include <dmapi.h>

#include <stdexcept>
#include <utility>

namespace fwloadsvc {

// Starts at 0; the first enumeration raises it to 1.
int32_t enumerationRound = 0;

void CheckResult(int32_t result)
{
    if (result == 0)
        return;
    // Zero-filled, so the text stays terminated when the library writes fewer bytes than the
    // buffer holds.
    std::vector<char> text(DM_TEXT_BUFFER_SIZE, '\0');
    DmGetLastErrorText(result, text.data());
    throw std::runtime_error(text.data());
}

void InitLibrary(const std::string& path)
{
    CheckResult(DmInitEx(path.c_str()));
}

void DeInitLibrary()
{
    CheckResult(DmDeInit());
}

std::vector<DmEnumEntry> EnumerateDevices(int32_t filter)
{
    ++enumerationRound;  // also when the enumeration fails: its entries are gone either way
    int32_t count = 0;
    CheckResult(DmEnumerate(filter, &count));

    std::vector<DmEnumEntry> entries;
    std::vector<char> name(DM_TEXT_BUFFER_SIZE);
    for (int32_t i = 0; i < count; ++i) {
        DmDeviceInfo info;
        CheckResult(DmEnumerateInfo(i, name.data(), &info.state, &info.extra, &info.vendorId,
                                    &info.productId));
        info.id = -1;
        info.name = name.data();
        entries.emplace_back(std::move(info), i, enumerationRound);
    }
    return entries;
}

DmEnumEntry::DmEnumEntry(DmDeviceInfo info, int32_t index, int32_t round)
    : DmDeviceInfo(std::move(info)), index(index), round(round)
{
}

DmDevice DmEnumEntry::Open() const
{
    // For example, an entry stamped in round 1 fails here once a second EnumerateDevices has set
    // the counter to 2, before DmOpen is ever called.
    if (round != enumerationRound)
        throw std::runtime_error("Invalid enumeration round.");
    int32_t handle = -1;
    CheckResult(DmOpen(index, &handle));
    DmDeviceInfo info = Info();
    info.id = handle;
    return DmDevice(std::move(info), handle);
}

DmDevice::DmDevice(DmDeviceInfo info, int32_t handle) : DmDeviceInfo(std::move(info)), handle(handle)
{
}

void DmDevice::Int0(int32_t type, const std::string& path)
{
    CheckResult(DmInt0(handle, type, path.c_str()));
}

void DmDevice::Close()
{
    CheckResult(DmClose(handle));
}

}  // namespace fwloadsvc

#include "FirmwareScan.h"

#include "ServiceConfig.h"

#include <dmapi.h>
#include <windows.h>

#include <algorithm>
#include <functional>
#include <vector>

namespace fwloadsvc {

std::string ModulePath()
{
    // A path cut at the buffer's end would yield a folder that is not the program's (with
    // another configuration and log), so the buffer grows until the whole path fits.
    std::vector<char> buffer(260, '\0');
    for (;;) {
        const DWORD length = GetModuleFileNameA(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length < buffer.size())
            return std::string(buffer.data(), length);
        buffer.assign(buffer.size() * 2, '\0');
    }
}

std::string ExecutableFolder()
{
    const std::string path = ModulePath();
    const auto separator = path.rfind('/');
    return separator == std::string::npos ? std::string() : path.substr(0, separator + 1);
}

namespace {

// A clean-up step after a failure: its own failure must not hide the one that ended the work.
void CleanUpAfterFailure(const std::function<void()>& step)
{
    try {
        step();
    } catch (const std::exception&) {
        // the first failure is the one reported
    }
}

}  // namespace

void ScanAndDownload()
{
    try {
        InitLibrary(rootFolder);
        for (const DmEnumEntry& entry : EnumerateDevices(DM_FILTER_ALL)) {
            const DmDeviceInfo info = entry.Info();
            if (info.state != DM_STATE_NEEDS_FIRMWARE)
                continue;
            const auto type = std::find_if(deviceTypes.begin(), deviceTypes.end(), [&](const DeviceTypeEntry& t) {
                return t.vid == info.vendorId && t.pid == info.productId;
            });
            if (type == deviceTypes.end())
                continue;
            Log("Unconfigured device found: " + type->GetName());
            DownloadFirmware(entry, type->type, type->GetFw());
        }
        DeInitLibrary();
    } catch (const std::exception&) {
        CleanUpAfterFailure(DeInitLibrary);
        throw;
    }
}

void DownloadFirmware(const DmEnumEntry& entry, int32_t type, const std::string& fw)
{
    DmDevice device = entry.Open();
    try {
        device.Int0(type, rootFolder + "/data/" + fw);
    } catch (const std::exception&) {
        CleanUpAfterFailure([&] { device.Close(); });
        throw;
    }
    device.Close();
}

void RunScan()
{
    try {
        LoadServiceConfig(ExecutableFolder());
        ScanAndDownload();
    } catch (const std::exception& e) {
        Log(std::string("Firmware download failed: ") + e.what());
    }
}

}  // namespace fwloadsvc

// Firmware download through the older device API against an in-process simulated host: the time
// from attaching a board that needs firmware to its re-arrival as a configured board, done with
// the eight Dm functions as the device service does it, beside one bulk write of the same bytes
// through the stand-in. Prints one line per image size with the ratio.
#include <dmapi.h>
#include <winusb.h>

#include "FirmwareImage.h"
#include "SimHost.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

void check(bool ok, const std::string& what)
{
    if (!ok)
        throw std::runtime_error(what + " failed");
}

// Turns a failed Dm result into an exception whose message is the library's text for that code, in
// a buffer of the size it requires.
void dm(int32_t result, const char* call)
{
    if (result != DM_OK) {
        std::vector<char> text(DM_TEXT_BUFFER_SIZE);
        DmGetLastErrorText(result, text.data());
        throw std::runtime_error(std::string(call) + ": " + text.data());
    }
}

// One scan as the service runs it: init, list, open each board in state 2, download, close.
void downloadToWaitingBoards(const std::string& path)
{
    // Any non-null folder text is accepted. Each scan initialises the library and deinitialises it
    // again, so the timing covers the connection as well.
    dm(DmInitEx("/opt/service\\"), "DmInitEx");
    int32_t count = 0;
    dm(DmEnumerate(DM_FILTER_ALL, &count), "DmEnumerate");
    std::vector<char> name(DM_TEXT_BUFFER_SIZE);
    for (int32_t i = 0; i < count; ++i) {
        int32_t state, extra, vid, pid, handle = -1;
        dm(DmEnumerateInfo(i, name.data(), &state, &extra, &vid, &pid), "DmEnumerateInfo");
        // Only boards that are waiting for firmware are opened, and boards already configured are
        // passed over.
        if (state != DM_STATE_NEEDS_FIRMWARE)
            continue;
        dm(DmOpen(i, &handle), "DmOpen");
        // The device type code that the listing reported is passed on as the type the board must
        // need.
        dm(DmInt0(handle, extra, path.c_str()), "DmInt0");
        // DmClose returns only once the host has let the board go, so this wait counts toward the
        // timed download.
        dm(DmClose(handle), "DmClose");
    }
    dm(DmDeInit(), "DmDeInit");
}

// Median of the runs, in microseconds; afterwards runs untimed after each.
double medianMicroseconds(int runs, const std::function<void()>& timed, const std::function<void()>& afterwards)
{
    // The runs count must be at least 1, or the median index reads past an empty vector. With an
    // even count the upper middle is taken: index 50 of 100, index 20 of 40.
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const Clock::time_point start = Clock::now();
        timed();
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        afterwards();
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace

int main()
{
    try {
        // Adds a board with serial BULK that stays attached and takes the bulk writes being
        // compared.
        simhost::testing::SimHost host({"serial=BULK"});
        // The process id in the folder name keeps simultaneous runs from sharing one image file.
        const auto folder = std::filesystem::temp_directory_path() / ("dm-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);

        HANDLE file = CreateFileA("\\\\?\\usb#vid_2a9d&pid_7e41#BULK#{3b9fb65e-45c1-4431-8971-a8b652c4b818}",
                                  GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
        check(file != INVALID_HANDLE_VALUE, "CreateFileA");
        WINUSB_INTERFACE_HANDLE usb = nullptr;
        check(WinUsb_Initialize(file, &usb), "WinUsb_Initialize");

        std::printf("firmware download through the Dm functions: attach -> configured board back, median of the runs\n");
        std::printf("%12s %16s %18s %8s\n", "image", "Dm download us", "bulk write us", "ratio");
        for (std::size_t payload : {std::size_t(16 * 1024), std::size_t(256 * 1024)}) {
            simhost::FirmwareImage fw;
            fw.deviceType = 1;
            fw.fwMajor = 2;
            fw.payload = simhost::makeFirmwarePayload(payload, 7);
            const std::string bytes = simhost::makeFirmwareImage(fw);
            const std::string path = (folder / "bench.img").string();
            // The image file is truncated and rewritten for each size, before any run uses it.
            std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;

            // The 256 KiB image gets 40 runs and the 16 KiB image gets 100.
            const int runs = payload > 64 * 1024 ? 40 : 100;
            const double download = medianMicroseconds(
                runs,
                [&] {
                    // Attaches a fresh board F that needs firmware, which the scan then downloads
                    // into.
                    host.control("attach serial=F,needs-fw=yes");
                    downloadToWaitingBoards(path);
                },
                [&] {
                    // Untimed: the host's list must show F again under the family's vendor and
                    // product id, and it is then detached so that the next run starts with a fresh
                    // board.
                    check(host.control("list").find("\nF 2a9d:7e41 ") != std::string::npos, "re-arrival as a configured board");
                    host.control("detach F");
                });
            std::vector<UCHAR> data(bytes.begin(), bytes.end());
            const double bulk = medianMicroseconds(
                runs,
                [&] {
                    ULONG written = 0;
                    // One write of the same image bytes to OUT endpoint 2, which must be taken
                    // whole.
                    check(WinUsb_WritePipe(usb, 0x02, data.data(), static_cast<ULONG>(data.size()), &written, nullptr) &&
                              written == data.size(),
                          "WinUsb_WritePipe");
                },
                [] {});
            // The image size is shown in whole KiB, rounded down, header included. The ratio is
            // how many bulk writes would fit into one download.
            std::printf("%9zu KiB %16.0f %18.0f %8.2f\n", bytes.size() / 1024, download, bulk, download / bulk);
        }
        // The interface is freed before its file handle is closed, and the image folder is removed
        // last.
        WinUsb_Free(usb);
        CloseHandle(file);
        std::filesystem::remove_all(folder);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "dm_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}

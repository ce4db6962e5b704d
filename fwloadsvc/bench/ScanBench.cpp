// One firmware scan with 1, 8 and 32 waiting boards beside the bare older device API calls that do
// the same work, against an in-process simulated host. Prints the service's own share of the scan
// (configuration load, log, wrapper); the goal is under 10 % at 8 boards. Also the configuration
// load and one log line alone, best of many.
#include "FirmwareScan.h"
#include "ServiceConfig.h"

#include <FirmwareImage.h>
#include <SimHost.h>
#include <dmapi.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

constexpr int32_t typeCode = 1;
constexpr int32_t bootVid = 0x2A9D;
constexpr int32_t bootPid = 0x7E40;

double secondsOf(const std::function<void()>& work)
{
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void check(int32_t result, const char* call)
{
    if (result != DM_OK)
        throw std::runtime_error(std::string(call) + " failed with " + std::to_string(result));
}

struct Listed {
    int32_t index;
    const char* name;
    int32_t state, vid, pid;
};

// One round of the library: every listed board handed to `visit`, between init and deinit.
void forEachBoard(const std::string& folder, const std::function<void(const Listed&)>& visit)
{
    check(DmInitEx(folder.c_str()), "DmInitEx");
    int32_t count = 0;
    check(DmEnumerate(DM_FILTER_ALL, &count), "DmEnumerate");
    std::vector<char> name(DM_TEXT_BUFFER_SIZE);
    for (int32_t i = 0; i < count; ++i) {
        int32_t state, extra, vid, pid;
        check(DmEnumerateInfo(i, name.data(), &state, &extra, &vid, &pid), "DmEnumerateInfo");
        visit({i, name.data(), state, vid, pid});
    }
    check(DmDeInit(), "DmDeInit");
}

// What the scan does, written straight against the library.
void bareScan(const std::string& folder, const std::string& firmware)
{
    forEachBoard(folder, [&](const Listed& board) {
        if (board.state != DM_STATE_NEEDS_FIRMWARE || board.vid != bootVid || board.pid != bootPid)
            return;
        int32_t handle = -1;
        check(DmOpen(board.index, &handle), "DmOpen");
        check(DmInt0(handle, typeCode, firmware.c_str()), "DmInt0");
        check(DmClose(handle), "DmClose");
    });
}

// A scan that left a board waiting did not do the work it is timed for.
void requireAllServed(const std::string& folder)
{
    forEachBoard(folder, [](const Listed& board) {
        if (board.state == DM_STATE_NEEDS_FIRMWARE)
            throw std::runtime_error(std::string(board.name) + " was not served");
    });
}

class Bench {
public:
    Bench() : host(std::vector<std::string>{})
    {
        folder = (std::filesystem::temp_directory_path() / ("fwloadsvc-bench-" + std::to_string(getpid()))).string();
        std::filesystem::create_directories(folder + "/data");
        simhost::FirmwareImage image;
        image.deviceType = typeCode;
        image.fwMajor = 2;
        image.payload = simhost::makeFirmwarePayload(16 * 1024, typeCode);
        std::ofstream(folder + "/data/fw.img", std::ios::binary) << simhost::makeFirmwareImage(image);
        // As shipped: logging on, the log started afresh at every scan.
        std::ofstream(folder + "/data/service.xml")
            << "<service><type name=\"Bench board\" fw=\"fw.img\" type=\"1\" vid=\"10909\" pid=\"32320\"/></service>";
    }
    ~Bench() { std::filesystem::remove_all(folder); }

    void attach(int boards)
    {
        serials.clear();
        for (int i = 0; i < boards; ++i)
            serials.push_back(host.control("attach needs-fw=yes,type=1"));
        for (auto& serial : serials)
            serial.erase(serial.find_last_not_of("\r\n") + 1);
    }
    void detach()
    {
        for (const auto& serial : serials)
            host.control("detach " + serial);
    }

    double serviceScan(int boards)
    {
        attach(boards);
        const double seconds = secondsOf([&] {
            fwloadsvc::LoadServiceConfig(folder + "/");
            fwloadsvc::ScanAndDownload();
        });
        requireAllServed(folder + "/");
        detach();
        return seconds;
    }
    double libraryScan(int boards)
    {
        attach(boards);
        const double seconds = secondsOf([&] { bareScan(folder + "/", folder + "//data/fw.img"); });
        requireAllServed(folder + "/");
        detach();
        return seconds;
    }
    // With a log to delete, as at every scan but the first.
    double configLoad()
    {
        fwloadsvc::Log("Unconfigured device found: Bench board");
        return secondsOf([&] { fwloadsvc::LoadServiceConfig(folder + "/"); });
    }
    double logLine()
    {
        return secondsOf([] { fwloadsvc::Log("Unconfigured device found: Bench board"); });
    }

private:
    simhost::testing::SimHost host;
    std::string folder;
    std::vector<std::string> serials;
};

double median(std::vector<double> values)
{
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

double best(int rounds, const std::function<double()>& run)
{
    double fastest = run();
    for (int i = 1; i < rounds; ++i)
        fastest = std::min(fastest, run());
    return fastest;
}

}  // namespace

int main()
{
    try {
        Bench bench;
        std::printf("one scan, 16 KiB images; medians of rounds that time both back to back\n");
        std::printf("%7s %12s %12s %14s\n", "boards", "scan ms", "bare ms", "service share");
        double scanOfEight = 0;
        for (int boards : {1, 8, 32}) {
            const int rounds = 1600 / boards;
            std::vector<double> scans, bares, differences;
            for (int i = 0; i < rounds; ++i) {
                // Each round times both under the same load, in alternating order.
                double scan, bare;
                if (i % 2 == 0) {
                    scan = bench.serviceScan(boards);
                    bare = bench.libraryScan(boards);
                } else {
                    bare = bench.libraryScan(boards);
                    scan = bench.serviceScan(boards);
                }
                scans.push_back(scan);
                bares.push_back(bare);
                differences.push_back(scan - bare);
            }
            const double scan = median(scans);
            if (boards == 8)
                scanOfEight = scan;
            std::printf("%7d %12.3f %12.3f %13.1f%%\n", boards, scan * 1e3, median(bares) * 1e3,
                        100.0 * median(differences) / scan);
        }
        const double load = best(200, [&] { return bench.configLoad(); });
        const double line = best(200, [&] { return bench.logLine(); });
        std::printf("configuration load (log deleted) %.1f us, one log line %.1f us: %.1f%% of the 8-board scan\n",
                    load * 1e6, line * 1e6, 100.0 * (load + 8 * line) / scanOfEight);
        std::printf("goal: service share under 10 %% at 8 boards\n");
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fwloadsvc_bench: %s\n", e.what());
        return 1;
    }
}

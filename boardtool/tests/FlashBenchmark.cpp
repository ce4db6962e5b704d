// Timing of a full flash run of a bitstream-sized design against the in-process simulated host at
// its default erase time: preparation, sector commands, completion wait, write and verify, and the
// share of the run that is not the simulated erase time.
//
//   boardtool_flash_bench [RUNS]   (default 3)
#include <SimHost.h>

#include "FlashInfo.h"
#include "FlashWriter.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double msBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    constexpr int designSize = 9730652;
    const simhost::HostOptions options;  // default erase time per sector
    simhost::testing::SimHost host({""}, options);

    QTemporaryDir folder;
    const QString designPath = folder.filePath("design.bin");
    {
        std::vector<char> design(designSize);
        uint32_t state = 1;
        for (char& byte : design) {
            state = state * 1103515245u + 12345u;
            byte = static_cast<char>(state >> 23);
        }
        std::ofstream(designPath.toStdString(), std::ios::binary).write(design.data(), designSize);
    }

    orvex::init();
    auto device = orvex::enumerate(0x2A9D, 0x7E41).at(0).openShared(true);
    const FlashInfo info = flashInfo(device);

    const Clock::time_point prepareStart = Clock::now();
    const QByteArray loader = info.loadLoaderDesign();
    const Clock::time_point unpacked = Clock::now();
    device->programFpgaFromMemory(loader.constData(), loader.size(), false);
    const Clock::time_point programmed = Clock::now();
    std::printf("preparation: unpack loader %.1f ms, program FPGA %.1f ms\n", msBetween(prepareStart, unpacked),
                msBetween(unpacked, programmed));

    const double simulatedWait = double(options.eraseMs) * info.sectorCount;
    std::printf("design %d bytes, erase %u sectors at %u ms each (simulated wait %.0f ms)\n\n", designSize,
                info.sectorCount, options.eraseMs, simulatedWait);
    std::printf("%4s %12s %12s %10s %10s %10s %12s\n", "run", "sector cmds", "erase wait", "write", "verify",
                "total", "outside wait");

    bool allWritten = true;
    for (int run = 1; run <= runs; ++run) {
        // Step starts, stamped in the worker thread; read only after wait() has joined it.
        std::vector<Clock::time_point> steps;
        QString outcome;
        FlashWriter worker(nullptr, device, info, designPath, true);
        QObject::connect(&worker, &FlashDeleter::task, &worker, [&](QString) { steps.push_back(Clock::now()); },
                         Qt::DirectConnection);
        QObject::connect(&worker, &FlashDeleter::result, &worker, [&](QString s) { outcome = s; }, Qt::DirectConnection);
        QObject::connect(&worker, &FlashDeleter::error, &worker, [&](QString s) { outcome = s; }, Qt::DirectConnection);
        worker.start();
        worker.wait();
        // Steps: erase, complete, write, verify, and the empty task at the end.
        if (steps.size() != 5 || outcome != QStringLiteral("Flash written.")) {
            std::printf("%4d failed: %s\n", run, qPrintable(outcome));
            allWritten = false;
            continue;
        }
        const double total = msBetween(steps[0], steps[4]);
        std::printf("%4d %9.1f ms %9.1f ms %7.1f ms %7.1f ms %7.1f ms %11.1f %%\n", run, msBetween(steps[0], steps[1]),
                    msBetween(steps[1], steps[2]), msBetween(steps[2], steps[3]), msBetween(steps[3], steps[4]),
                    total, 100.0 * (total - simulatedWait) / total);
    }
    device.reset();
    orvex::cleanup();
    return allWritten ? 0 : 1;
}

// Prints the worker's throughput beside a bare OxWriteBlock/OxReadBlock loop over the same area at
// three block sizes, and the cost of one speed plot paint at the window's default plot size.
#include <DesignImage.h>
#include <Designs.h>
#include <SimHost.h>

#include "SpeedPlot.h"
#include "SpeedTest.h"

#include <orvex.h>

#include <QApplication>
#include <QImage>
#include <QPaintEvent>
#include <QPainter>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Both loops enumerate with these ids and open the first board that matches, which the simulated
// host created in transfers provides.
constexpr uint16_t vid = 0x2a9d;
constexpr uint16_t pid = 0x7e41;
// 16u << 20 is 16 MiB, used as the worker's test size and as the bare loop's wrap-around point for
// its offset.
constexpr uint32_t area = 16u << 20;  // the example design's RAM
// Each run first works for settle without being measured, then for measured; only the second span
// enters the rate.
constexpr auto settle = 500ms;
constexpr auto measured = 2500ms;

// Turns any non-zero library result into an exception carrying the library's own error text, so a
// failed call ends the bench through main's catch with exit code 1.
void check(int32_t result, const char* what)
{
    if (result != 0) {
        std::vector<char> text(OX_TEXT_BUFFER_SIZE);
        OxGetLastErrorText(result, text.data());
        throw std::runtime_error(std::string(what) + ": " + text.data());
    }
}

// Converts a clock duration to floating seconds, so the rates below are bytes per second.
double seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// Bytes per second of a worker run: from its first status after the settling time to its last.
double workerRate(const std::string& design, uint32_t blockSize, int32_t pattern)
{
    // Address 0, no verify and a fixed moving address: each pass writes and then reads one block,
    // as the bare loop does.
    TestParams params;
    params.vid = vid;
    params.pid = pid;
    params.design = design;
    params.size = area;
    params.blockSize = blockSize;
    params.input = true;
    params.output = true;
    params.pattern = pattern;

    // The status handler runs in the worker's thread because of the direct connection, while
    // samples is read here.
    std::mutex mutex;  // guards samples
    std::vector<std::pair<Clock::time_point, uint64_t>> samples;
    // Direct connections are needed because this thread only sleeps and never runs an event loop,
    // so queued signals would never be delivered.
    Thread worker(nullptr, params);
    QObject::connect(&worker, &Thread::status, &worker, [&](const Status& status) {
        std::lock_guard lock(mutex);
        samples.emplace_back(Clock::now(), status.bytes);
    }, Qt::DirectConnection);
    // Any worker error ends the whole process at once, from the worker's thread, since no rate
    // could be measured.
    QObject::connect(&worker, &Thread::error, &worker, [](const QString& error) {
        std::fprintf(stderr, "worker failed: %s\n", qPrintable(error));
        std::exit(1);
    }, Qt::DirectConnection);
    worker.start();
    // The worker reads abort once per pass, so wait returns after the pass in progress has
    // finished.
    std::this_thread::sleep_for(settle + measured);
    worker.abort = true;
    worker.wait();

    if (samples.empty())
        throw std::runtime_error("no status reports");
    // The rate uses the first sample at least settle after the first report and the last sample.
    // Example: 100 MB at 0.6 s and 1060 MB at 3.0 s give 960 MB / 2.4 s = 400 MB/s.
    const Clock::time_point from = samples.front().first + settle;
    const auto first = std::find_if(samples.begin(), samples.end(), [&](const auto& s) { return s.first >= from; });
    // A rate needs two samples inside the measured span: a start and a later end.
    if (first == samples.end() || first == samples.end() - 1)
        throw std::runtime_error("too few status reports");
    return double(samples.back().second - first->second) / seconds(samples.back().first - first->first);
}

// Bytes per second of the same passes with nothing around them, writing the same kind of data: one
// block, or blocks from random places of a random buffer five blocks long, as the worker's random
// pattern does.
double bareRate(const std::vector<uint8_t>& design, uint32_t blockSize, int32_t pattern)
{
    // count is filled but not checked; OxOpen with index 0 takes the first enumerated board.
    int32_t count = 0, handle = 0;
    check(OxEnumerate(vid, pid, &count), "OxEnumerate");
    check(OxOpen(0, &handle), "OxOpen");
    // The image is given from memory in the board's bit order, as built by reversedBits.
    check(OxProgramFpgaFromMemory(handle, design.data(), static_cast<int32_t>(design.size()), 0),
          "OxProgramFpgaFromMemory");
    const bool random = pattern == Pattern::random;
    // For the random pattern the source buffer is five blocks long, so each pass can start its
    // block at a different place and still end inside the buffer.
    std::vector<uint8_t> out(random ? 5 * std::size_t{blockSize} : blockSize), in(blockSize);
    // Filled once before the loop; per pass only the start position changes, so filling costs no
    // time inside the measurement.
    std::generate(out.begin(), out.end(), [] { return static_cast<uint8_t>(std::rand()); });
    uint64_t bytes = 0;
    uint32_t offset = 0;
    const auto start = Clock::now();
    // from stays the zero time point until the first pass that begins after measureFrom; that pass
    // also resets bytes, so the settling passes are not counted.
    Clock::time_point measureFrom = start + settle, end = measureFrom + measured, now = start;
    Clock::time_point from{};
    // now is taken after each pass, so the last pass may run past end, and the elapsed time below
    // still covers it.
    for (; now < end; now = Clock::now()) {
        if (from == Clock::time_point{} && now >= measureFrom) {
            from = now;
            bytes = 0;
        }
        // pos is below 4 blocks, so pos + blockSize stays below the 5-block buffer length.
        const std::size_t pos = random ? std::rand() % (4 * std::size_t{blockSize}) : 0;
        check(OxWriteBlock(handle, offset, out.data() + pos, static_cast<int32_t>(blockSize), 0), "OxWriteBlock");
        check(OxReadBlock(handle, offset, in.data(), static_cast<int32_t>(blockSize), 0), "OxReadBlock");
        // Each pass counts the write and the read, the same way the worker counts both directions.
        bytes += 2 * uint64_t{blockSize};
        // All three block sizes used here divide area, so no block crosses the end of the area
        // before the offset wraps to 0.
        offset = (offset + blockSize) % area;
    }
    check(OxClose(handle), "OxClose");
    // Divides only the bytes counted since from by the time since from, up to the check that ended
    // the loop.
    return double(bytes) / seconds(now - from);
}

// Takes the bytes by value and reverses the bits of each one, so the caller's image stays
// unchanged.
std::vector<uint8_t> reversedBits(std::vector<uint8_t> bytes)
{
    for (auto& b : bytes)
        b = simhost::designs::reverseBits(b);
    return bytes;
}

void transfers()
{
    // Created before OxInit and destroyed after OxCleanup, so the simulated board exists for every
    // library call in between.
    simhost::testing::SimHost host;
    check(OxInit(), "OxInit");
    OxSetLogLevel(1);

    // The example design as a file for the worker and, in the board's bit order, from memory for
    // the bare loop: the same design either way.
    const auto image = simhost::makeDesignImage(simhost::designs::exampleDesignWord, 4096);
    // Uses TMPDIR when it is set and /tmp otherwise.
    const std::string path = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") +
                             "/perftool_bench_design.bin";
    // The 4096 bytes written match the image length asked of makeDesignImage.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), 4096);
    const auto memoryImage = reversedBits(image);

    std::printf("Worker loop beside the bare OxWriteBlock/OxReadBlock loop moving the same data (write and\n"
                "read of each block, both directions counted; best of 3 alternating rounds of %.1f s each)\n",
                seconds(measured));
    std::printf("%-8s %10s %14s %14s %8s\n", "pattern", "block", "worker MB/s", "bare MB/s", "ratio");
    // Two patterns times three block sizes give six rows.
    for (const auto& [pattern, name] : {std::pair{Pattern::random, "random"}, std::pair{Pattern::zero, "zero"}}) {
        for (uint32_t blockSize : {8u << 10, 64u << 10, 1u << 20}) {
            double worker = 0, bare = 0;
            // Within each round the bare loop runs first and the worker second; each keeps the
            // best of its three rates, so a single slow round does not decide a row.
            for (int round = 0; round < 3; ++round) {
                bare = std::max(bare, bareRate(memoryImage, blockSize, pattern));
                worker = std::max(worker, workerRate(path, blockSize, pattern));
            }
            // blockSize >> 10 prints KiB, the rates are divided by 1e6 for decimal MB/s, and a
            // ratio below 1 means the worker is slower.
            std::printf("%-8s %6u KiB %14.1f %14.1f %8.3f\n", name, blockSize >> 10, worker / 1e6, bare / 1e6,
                        worker / bare);
        }
    }
    std::remove(path.c_str());
    OxCleanup();
}

void plotPaint()
{
    // Starts from a full history, 7000 samples, so every paint draws as much as the plot will
    // hold.
    SpeedPlot plot;
    // A fixed seed makes every run paint the same data.
    std::mt19937 random(7);
    // Samples around 400e6 bytes per second with a spread of 30e6.
    std::normal_distribution<double> rate(400e6, 30e6);
    for (int i = 0; i < 7000; ++i)
        plot.addSample(rate(random));

    // Paints go into an image rather than a shown window; the event covers the whole image.
    QImage image(883, 682, QImage::Format_ARGB32_Premultiplied);
    QPaintEvent event(image.rect());
    std::vector<double> costs;
    // Each paint gets one new sample first and a fresh painter; end is called before the clock is
    // read, so the cost of finishing the painter is included.
    for (int i = 0; i < 600; ++i) {
        plot.addSample(rate(random));
        QPainter painter(&image);
        const auto start = Clock::now();
        plot.paint(&painter, &event);
        painter.end();
        costs.push_back(seconds(Clock::now() - start));
    }
    // After sorting, index 300 of 600 is the median and index 540 is the 90th percentile.
    std::sort(costs.begin(), costs.end());
    // The core share is median × 50 × 100 percent: a 1.5 ms median gives 1.5e-3 × 50 × 100 = 7.5
    // %.
    const double median = costs[costs.size() / 2];
    std::printf("\nSpeedPlot paint at 883 x 682 (full history, 600 paints): median %.3f ms, 90th percentile "
                "%.3f ms; 50 paints a second take %.1f %% of one core (goal: under 2 ms, under 10 %%)\n",
                median * 1e3, costs[costs.size() * 9 / 10] * 1e3, median * 50 * 100);
}

}  // namespace

int main(int argc, char** argv)
{
    // A platform already chosen in the environment is kept; otherwise offscreen lets the bench run
    // with no display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    try {
        // The plot is measured first, before any transfer; any exception from either part ends
        // main with 1.
        plotPaint();
        std::printf("\n");
        transfers();
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "%s\n", failure.what());
        return 1;
    }
    return 0;
}

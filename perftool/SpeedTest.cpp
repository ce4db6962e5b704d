#include "SpeedTest.h"

#include "Patterns.h"
#include "RateMeter.h"

#include <QDateTime>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <stdexcept>

void registerTestTypes()
{
    qRegisterMetaType<DevInfo>("DevInfo");
    qRegisterMetaType<Status>("Status");
}

namespace {

constexpr int64_t meterWindowMs = 2000;
constexpr int64_t warmUpMs = 2000;
constexpr int64_t statusIntervalMs = 50;
constexpr int32_t constAddressFlag = 1;

// Guards the board: a worker holds it from enumeration until its device is closed, so a worker
// started while an abandoned one is still ending waits for it. Process-wide because the board is.
std::mutex boardMutex;

int64_t now()
{
    return QDateTime::currentMSecsSinceEpoch();
}

// Failures to write the dumps are of no interest: the run fails with the mismatch anyway.
void dump(const char* path, const uint8_t* data, std::size_t size)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

DevInfo identify(const orvex::Device& device)
{
    const orvex::DeviceInfo& board = device.info();
    DevInfo result;
    result.userId = board.getUserId();
    result.serial = board.getSerialNumber();
    result.derivate = board.getDerivateInfo();
    result.vid = board.vid;
    result.pid = board.pid;
    result.firmware = board.getFirmwareVersion();
    return result;
}

}  // namespace

Thread::Thread(QObject* parent, const TestParams& params) : QThread(parent), params(params) {}

void Thread::run()
{
    try {
        // Refused before anything is filled: the library would refuse such a block only at the
        // first transfer.
        if (params.blockSize > maxBlockSize)
            throw std::length_error("Transfer block size larger than 0xFFFFFF.");
        std::vector<uint8_t> out(params.blockSize);
        std::vector<uint8_t> in(params.blockSize);
        std::vector<uint8_t> pattern(std::size_t{5} * params.blockSize);
        fillPattern(pattern, params.pattern);
        RateMeter meter(meterWindowMs);

        std::lock_guard board(boardMutex);
        // Abandoned before it got the board: nothing the user still waits for.
        if (abort)
            return;
        const auto entries =
            orvex::enumerate(static_cast<uint16_t>(params.vid), static_cast<uint16_t>(params.pid));
        if (entries.empty())
            throw std::runtime_error("No matching devices detected.");
        orvex::Device device = entries.front().open(true);
        Q_EMIT info(identify(device));

        if (params.design.empty())
            device.resetFpga();
        else
            device.programFpgaFromBin(params.design);

        const int32_t flags = params.constAddress ? constAddressFlag : 0;
        const uint64_t positions = uint64_t{4} * params.blockSize;
        const auto blockBytes = static_cast<int32_t>(params.blockSize);
        int64_t lastStatus = now();
        int64_t warmRef = now();
        const int64_t loopStart = now();
        Status report;
        uint32_t offset = 0;
        while (!abort) {
            const std::size_t pos =
                params.pattern == Pattern::random ? static_cast<std::size_t>(uint64_t(std::rand()) % positions) : 0;
            const uint32_t at = params.address + offset;  // wraps at 2^32 like the board's bus
            // Written straight from the pattern: a copy per pass would cost a tenth of the
            // throughput at large blocks. Without output the zero-filled out block stands in.
            const uint8_t* written = out.data();
            if (params.output) {
                written = pattern.data() + pos;
                device.writeBlock(at, written, blockBytes, flags);
                meter.add(params.blockSize);
                report.bytes += params.blockSize;
            }
            if (params.input) {
                device.readBlock(at, in, flags);
                meter.add(params.blockSize);
                report.bytes += params.blockSize;
            }
            if (params.verify && !std::equal(in.begin(), in.end(), written)) {
                dump("out.binary", written, in.size());
                dump("in.binary", in.data(), in.size());
                throw std::logic_error("Buffers inconsistent.");
            }
            const int64_t passEnd = now();
            if (passEnd - lastStatus > statusIntervalMs) {
                lastStatus = passEnd;
                report.current = meter.rate() * 1000.0;
                const int64_t now2 = now();
                if (now2 - warmRef > warmUpMs) {
                    warmRef = now2;
                    report.valid = true;
                }
                if (report.valid) {
                    report.min = std::min(report.min, report.current);
                    report.max = std::max(report.max, report.current);
                }
                report.sample = report.current;
                report.seconds = (now() - loopStart) / 1000;
                Q_EMIT status(report);
            }
            offset += params.blockSize;
            if (offset == params.size)
                offset = 0;
        }
        device.close();
    } catch (const std::exception& failure) {
        Q_EMIT error(QString::fromUtf8(failure.what()));
    }
}

SpeedTest::SpeedTest(QObject* parent) : QObject(parent) {}

SpeedTest::~SpeedTest()
{
    shutdown();
}

template <typename Value>
auto SpeedTest::relay(uint64_t run, void (SpeedTest::*signal)(Value))
{
    // Runs in this controller's thread, so runs is read where start writes it.
    return [this, run, signal](Value value) {
        if (run == runs)
            (this->*signal)(value);
    };
}

bool SpeedTest::start(const TestParams& params)
{
    stop();
    thread = new Thread(this, params);
    const uint64_t run = ++runs;
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    connect(thread, &Thread::info, this, relay(run, &SpeedTest::info));
    connect(thread, &Thread::error, this, relay(run, &SpeedTest::error));
    connect(thread, &Thread::status, this, relay(run, &SpeedTest::status));
    thread->start(QThread::InheritPriority);
    return true;
}

void SpeedTest::stop()
{
    if (thread != nullptr) {
        thread->abort = true;
        thread = nullptr;
    }
}

void SpeedTest::shutdown()
{
    thread = nullptr;
    const auto workers = findChildren<Thread*>(QString(), Qt::FindDirectChildrenOnly);
    for (Thread* worker : workers)
        worker->abort = true;
    for (Thread* worker : workers)
        worker->wait();
}

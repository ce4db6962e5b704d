// The test worker and its controller against an in-process simulated host.
#include "SpeedTest.h"

#include <DesignImage.h>
#include <Designs.h>
#include <SimHost.h>

#include <QCoreApplication>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <sstream>
#include <thread>
#include <sys/resource.h>
#include <unistd.h>

namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The ids and serial the host's default board is expected to report; the first test checks them in
// DevInfo.
constexpr int32_t boardVid = 0x2a9d;
constexpr int32_t boardPid = 0x7e41;
const std::string serial = "OX7E41A0000001";

// Queued signals and deleteLater need an application object.
class QtEnvironment : public ::testing::Environment {
public:
    // Created once before any test; registerTestTypes lets DevInfo and Status travel through the
    // controller's queued connections.
    void SetUp() override { application = std::make_unique<QCoreApplication>(argc, argv); registerTestTypes(); }
    void TearDown() override { application.reset(); }

private:
    // QCoreApplication needs argc and argv to stay valid for as long as it lives, so they are
    // members rather than locals.
    int argc = 1;
    char name[16] = "worker_tests";
    char* argv[2] = {name, nullptr};
    std::unique_ptr<QCoreApplication> application;
};
// Google Test takes ownership of the environment; the pointer is kept only so the registration
// runs at static initialization.
[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

// Only the member matching kind is filled; the others keep their defaults.
struct Event {
    enum Kind { Info, Status, Error } kind;
    DevInfo info;
    ::Status status;
    std::string error;
};

// Everything a worker or controller reported, in order, from whichever thread reported it.
class Recorder {
public:
    // Each signal is connected with the source as context; with a direct connection the handler
    // runs in whichever thread emits.
    template <typename Source>
    void listen(Source* source, Qt::ConnectionType type)
    {
        QObject::connect(source, &Source::info, source, [this](const DevInfo& i) { add({Event::Info, i, {}, {}}); }, type);
        QObject::connect(source, &Source::status, source, [this](const ::Status& s) { add({Event::Status, {}, s, {}}); }, type);
        QObject::connect(source, &Source::error, source, [this](const QString& e) { add({Event::Error, {}, {}, e.toStdString()}); }, type);
    }

    // Returns a copy taken under the lock, so callers can read it while the worker goes on
    // reporting.
    std::vector<Event> events()
    {
        std::lock_guard lock(mutex);
        return log;
    }

    // Waits, running the event loop, until the condition holds for the events so far.
    bool waitFor(const std::function<bool(const std::vector<Event>&)>& done, std::chrono::milliseconds timeout = 20s)
    {
        // Each round first delivers queued signals to this thread, then checks the log under the
        // lock, then waits up to 10 ms for a new event. It returns false only after the timeout.
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            std::unique_lock lock(mutex);
            if (done(log))
                return true;
            // wait_for releases the lock while waiting, so add can run in between.
            changed.wait_for(lock, 10ms);
        }
        return false;
    }

private:
    // Notifies after the lock is released, so a woken waitFor does not block on it at once.
    void add(Event event)
    {
        {
            std::lock_guard lock(mutex);
            log.push_back(std::move(event));
        }
        changed.notify_all();
    }

    std::mutex mutex;  // guards log
    std::condition_variable changed;
    std::vector<Event> log;
};

// Counts the events of one kind.
std::size_t count(const std::vector<Event>& events, Event::Kind kind)
{
    return static_cast<std::size_t>(
        std::count_if(events.begin(), events.end(), [kind](const Event& e) { return e.kind == kind; }));
}

// Returns a predicate for waitFor.
auto countAtLeast(Event::Kind kind, std::size_t n)
{
    return [kind, n](const std::vector<Event>& events) { return count(events, kind) >= n; };
}

// True once the warm-up has ended in any status seen so far.
bool validStatusSeen(const std::vector<Event>& events)
{
    return std::any_of(events.begin(), events.end(),
                       [](const Event& e) { return e.kind == Event::Status && e.status.valid; });
}

// One 64 KiB block at address 0 in both directions, random data, no design, so the FPGA is only
// reset, and no verify.
TestParams baseParams()
{
    TestParams params;
    params.vid = boardVid;
    params.pid = boardPid;
    params.address = 0;
    params.size = 0x10000;
    params.blockSize = 0x10000;
    params.input = true;
    params.output = true;
    params.pattern = Pattern::random;
    return params;
}

// One worker, heard directly in its own thread; stopped and waited for at the end of the scope.
class WorkerRun {
public:
    // Direct connection: events are recorded in the worker's thread, so no event loop is needed to
    // hear them.
    explicit WorkerRun(const TestParams& params) : thread(nullptr, params) { recorder.listen(&thread, Qt::DirectConnection); }
    // The destructor stops and waits first, so the thread is not destroyed while running and the
    // recorder is not destroyed while its handlers can still be called.
    ~WorkerRun() { finish(); }

    void start() { thread.start(); }
    void finish()
    {
        // abort is read at the head of each pass, so wait returns once the current pass is over.
        thread.abort = true;
        thread.wait();
    }

    Thread thread;
    Recorder recorder;
};

class WorkerTest : public ::testing::Test {
protected:
    void startHost(std::vector<std::string> boards)
    {
        // The old host is destroyed before the new one is built.
        host.reset();
        host.emplace(std::move(boards));
    }

    // Returns the host's list line that starts with the board name and a space, or "missing",
    // which fails every check below.
    std::string lineOf(const std::string& board)
    {
        std::istringstream lines(host->control("list"));
        for (std::string line; std::getline(lines, line);)
            if (line.rfind(board + " ", 0) == 0)
                return line;
        return "missing";
    }

    // Both checks look for a space-delimited word in the board's line.
    bool boardFree() { return lineOf(serial).find(" free ") != std::string::npos; }
    bool fpgaIs(const std::string& state) { return lineOf(serial).find(" " + state + " ") != std::string::npos; }

    // A small design file in a private folder, removed with the test.
    std::string designFile(uint32_t word)
    {
        // Always the same name in the folder, so a second call replaces the first file.
        const std::string path = folder() + "/design.bin";
        const auto image = simhost::makeDesignImage(word, 4096);
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), 4096);
        return path;
    }

    std::string folder()
    {
        // mkdtemp runs once per test, on first use, and fills in the X characters of name.
        if (scratch.empty()) {
            char name[] = "/tmp/perftool-test-XXXXXX";
            scratch = mkdtemp(name);
        }
        return scratch;
    }

    void TearDown() override
    {
        // Only a folder that was actually made is removed.
        if (!scratch.empty())
            fs::remove_all(scratch);
    }

    // Every test starts with a default host; startHost replaces it.
    std::optional<simhost::testing::SimHost> host{std::in_place};
    std::string scratch;
};

TEST_F(WorkerTest, ExampleDesignRunReportsTheBoardThenWarmsUpAndCountsBothDirections)
{
    TestParams params = baseParams();
    params.design = EXAMPLE_DESIGN;
    params.size = 0x100000;
    params.verify = true;  // the example design's RAM gives back what it was given
    WorkerRun run(params);
    run.start();
    // Returns once any status reports the warm-up over, or fails after the default timeout.
    ASSERT_TRUE(run.recorder.waitFor(validStatusSeen)) << "no status after the warm-up";
    run.finish();

    const auto events = run.recorder.events();
    ASSERT_FALSE(events.empty());
    // The board is reported before anything else.
    ASSERT_EQ(events.front().kind, Event::Info);
    const DevInfo& info = events.front().info;
    EXPECT_EQ(info.serial, serial);
    EXPECT_EQ(info.userId, "");
    EXPECT_EQ(info.derivate, "VKA12-S");
    EXPECT_EQ(info.vid, boardVid);
    EXPECT_EQ(info.pid, boardPid);
    EXPECT_EQ(info.firmware.toString(), "1.4.0");
    EXPECT_EQ(count(events, Event::Info), 1u);
    EXPECT_EQ(count(events, Event::Error), 0u);

    bool warm = false;
    uint64_t lastBytes = 0;
    // Everything after the first event must be a status.
    for (std::size_t i = 1; i < events.size(); ++i) {
        const Status& s = events[i].status;
        ASSERT_EQ(events[i].kind, Event::Status);
        EXPECT_EQ(s.sample, s.current);
        // Both directions of every pass are counted: two blocks per pass.
        EXPECT_EQ(s.bytes % (2 * params.blockSize), 0u);
        EXPECT_GE(s.bytes, lastBytes);
        lastBytes = s.bytes;
        // Before the warm-up, min and max keep their initial extremes and at most 2 s have passed;
        // the first valid status comes at 2 s or later, and valid never goes back to false.
        if (!s.valid) {
            EXPECT_FALSE(warm) << "valid went back to false at status " << i;
            EXPECT_EQ(s.min, std::numeric_limits<double>::max());
            EXPECT_EQ(s.max, std::numeric_limits<double>::min());
            EXPECT_LE(s.seconds, 2);
        } else {
            if (!warm)
                EXPECT_GE(s.seconds, 2) << "valid before 2000 ms of transfers";
            warm = true;
            EXPECT_LE(s.min, s.current);
            EXPECT_GE(s.max, s.current);
        }
    }
    EXPECT_GT(lastBytes, 0u);
    EXPECT_GT(events.back().status.current, 0.0);
    // After finish the board is closed and still holds the example design.
    EXPECT_TRUE(boardFree()) << lineOf(serial);
    EXPECT_TRUE(fpgaIs("example")) << lineOf(serial);
}

TEST_F(WorkerTest, AreaOfOneBlockWritesThePatternAtTheBaseAddressOnly)
{
    TestParams params = baseParams();
    params.design = designFile(simhost::designs::exampleDesignWord);
    params.address = 0x100;
    params.size = params.blockSize = 64;
    // Output only: the RAM read below holds just what the worker wrote.
    params.input = false;
    params.pattern = Pattern::zeroOne;
    WorkerRun run(params);
    run.start();
    ASSERT_TRUE(run.recorder.waitFor(countAtLeast(Event::Status, 1)));
    run.finish();
    ASSERT_EQ(count(run.recorder.events(), Event::Error), 0u);

    // Opened only after finish, once the worker has closed the board; reads 256 bytes before the
    // block, the block and 64 bytes after it.
    auto device = orvex::enumerate(boardVid, boardPid).at(0).open(true);
    std::vector<uint8_t> ram(0x100 + 2 * 64);
    device.readBlock(0, ram, 0);
    for (std::size_t i = 0; i < ram.size(); ++i) {
        const bool inBlock = i >= 0x100 && i < 0x100 + 64;
        // Example: i = 0x104 gives (4 / 4) % 2 = 1, so 0xFF; every byte outside the block must
        // stay 0x00.
        const uint8_t expected = inBlock && ((i - 0x100) / 4) % 2 == 1 ? 0xFF : 0x00;
        ASSERT_EQ(ram[i], expected) << "at " << i;
    }
}

struct VerifyCase {
    const char* name;
    uint32_t designWord;
    bool constAddress;
    uint32_t size;
    uint32_t blockSize;
};

void PrintTo(const VerifyCase& c, std::ostream* out)
{
    *out << c.name;
}

// Gets the host, design file and scratch folder from WorkerTest.
class VerifyFailureTest : public WorkerTest, public ::testing::WithParamInterface<VerifyCase> {};

TEST_P(VerifyFailureTest, DataThatCannotComeBackEndsTheRunWithBothDumps)
{
    const VerifyCase& c = GetParam();
    TestParams params = baseParams();
    params.design = designFile(c.designWord);
    params.constAddress = c.constAddress;
    params.size = c.size;
    params.blockSize = c.blockSize;
    params.verify = true;

    const fs::path before = fs::current_path();
    // The worker writes its dumps into the current folder, so the test moves into the scratch
    // folder.
    fs::current_path(folder());
    // Left from an earlier failure, longer than a block: must be replaced, not patched.
    std::ofstream("out.binary", std::ios::binary) << std::string(3 * c.blockSize, 'x');
    WorkerRun run(params);
    run.start();
    const bool ended = run.recorder.waitFor(countAtLeast(Event::Error, 1));
    run.finish();
    // Restored before the first assertion, so a failing case does not leave later tests in the
    // scratch folder.
    fs::current_path(before);
    ASSERT_TRUE(ended);

    const auto events = run.recorder.events();
    EXPECT_EQ(events.front().kind, Event::Info);
    EXPECT_EQ(events.back().kind, Event::Error);
    EXPECT_EQ(events.back().error, "Buffers inconsistent.");
    EXPECT_EQ(count(events, Event::Error), 1u);

    // Reads the whole file; a missing file gives an empty string.
    auto contents = [&](const char* name) {
        std::ifstream file(fs::path(folder()) / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(file), {});
    };
    const std::string out = contents("out.binary");
    const std::string in = contents("in.binary");
    // Each dump is exactly one block, so the leftover three-block file was truncated, not
    // overwritten in part.
    EXPECT_EQ(out.size(), c.blockSize);
    EXPECT_EQ(in.size(), c.blockSize);
    EXPECT_NE(out, in);
    EXPECT_TRUE(boardFree());
}

INSTANTIATE_TEST_SUITE_P(
    Designs, VerifyFailureTest,
    ::testing::Values(
        // Every word lands on one address, so the block read back repeats one word.
        VerifyCase{"ConstAddressOnExampleDesign", simhost::designs::exampleDesignWord, true, 0x10000, 0x1000},
        // The second block lies beyond the generic design's 64 KiB of RAM and reads as zeros.
        VerifyCase{"GenericDesignSmallerThanArea", 0x54455354, false, 0x20000, 0x10000}),
    [](const auto& info) { return std::string(info.param.name); });

struct FailureCase {
    const char* name;
    std::vector<std::string> boards;
    std::string command;  // run on the host before the worker starts; empty for none
    int32_t vid;
    bool design;
    bool info;         // the board was opened, so it was reported first
    const char* text;  // part of the error text
};

void PrintTo(const FailureCase& c, std::ostream* out)
{
    *out << c.name;
}

class FailureTest : public WorkerTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailureTest, EndsWithOneErrorAndClosesTheBoard)
{
    const FailureCase& c = GetParam();
    // An empty list means the host has no board at all.
    startHost(c.boards);
    if (!c.command.empty())
        host->control(c.command);
    TestParams params = baseParams();
    params.vid = c.vid;
    if (c.design)
        params.design = designFile(simhost::designs::exampleDesignWord);
    WorkerRun run(params);
    run.start();
    // No abort: the run must end by itself after its error.
    run.thread.wait();

    const auto events = run.recorder.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(count(events, Event::Info), c.info ? 1u : 0u);
    if (c.info)
        EXPECT_EQ(events.front().kind, Event::Info);
    EXPECT_EQ(count(events, Event::Error), 1u);
    EXPECT_EQ(count(events, Event::Status), 0u);
    EXPECT_EQ(events.back().kind, Event::Error);
    EXPECT_THAT(events.back().error, HasSubstr(c.text));
    // With a board present, it must not be left in use after the failure.
    if (!c.boards.empty())
        EXPECT_EQ(lineOf(serial).find(" in use "), std::string::npos) << lineOf(serial);
}

// A single board entry for the cases that need one.
const std::vector<std::string> defaultBoard{""};

INSTANTIATE_TEST_SUITE_P(
    Failures, FailureTest,
    ::testing::Values(
        FailureCase{"NoBoardAttached", {}, "", boardVid, true, false, "No matching devices detected."},
        FailureCase{"OtherIds", defaultBoard, "", 0x1234, true, false, "No matching devices detected."},
        // A board that another program holds is not listed at all.
        FailureCase{"BoardHeldElsewhere", defaultBoard, "hold " + serial + " on", boardVid, true, false,
                    "No matching devices detected."},
        // The board is reported before the configuration that fails.
        FailureCase{"ConfigurationNotDone", defaultBoard, "signal " + serial + " done low", boardVid, true,
                    true, "FPGA - Done pin has not been toggled"},
        FailureCase{"ReadFails", defaultBoard, "fault ReadPipe error=31", boardVid, true, true,
                    "System error"}),
    [](const auto& info) { return std::string(info.param.name); });

struct BlockSizeCase {
    const char* name;
    uint32_t blockSize;
};

void PrintTo(const BlockSizeCase& c, std::ostream* out)
{
    *out << c.name;
}

class BlockTooLargeTest : public WorkerTest, public ::testing::WithParamInterface<BlockSizeCase> {};

// The core library could take no such block: the run ends before a buffer is filled or the board
// is touched.
TEST_P(BlockTooLargeTest, EndsAtOnceWithItsTextAndFillsNothing)
{
    TestParams params = baseParams();
    // size equals blockSize, so only the block size breaks the rules, and no design is given.
    params.size = params.blockSize = GetParam().blockSize;
    // ru_maxrss is the process's peak in kilobytes on Linux, so the bound is 64 MiB; allocating a
    // buffer for the larger sizes would go past it.
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    WorkerRun run(params);
    run.start();
    run.thread.wait();
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);

    const auto events = run.recorder.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events.front().kind, Event::Error);
    EXPECT_EQ(events.front().error, "Transfer block size larger than 0xFFFFFF.");
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "kilobytes more at the peak";
    EXPECT_TRUE(boardFree());
    // The FPGA still shows none, so not even the reset reached the board.
    EXPECT_TRUE(fpgaIs("none")) << lineOf(serial);
}

INSTANTIATE_TEST_SUITE_P(
    BlockSizes, BlockTooLargeTest,
    ::testing::Values(BlockSizeCase{"Just0x1000000", 0x1000000u}, BlockSizeCase{"Signed0x7FFFFFFF", 0x7FFFFFFFu},
                      BlockSizeCase{"Just0x80000000", 0x80000000u}, BlockSizeCase{"Largest0xFFFFFFFF", 0xFFFFFFFFu}),
    [](const auto& info) { return std::string(info.param.name); });

// The example design's memory holds the whole block, so it comes back as written.
TEST_F(WorkerTest, LargestBlockTheLibraryTakesIsWrittenAndReadBack)
{
    TestParams params = baseParams();
    params.design = designFile(simhost::designs::exampleDesignWord);
    params.size = params.blockSize = maxBlockSize;
    params.verify = true;
    WorkerRun run(params);
    run.start();
    ASSERT_TRUE(run.recorder.waitFor(countAtLeast(Event::Status, 1))) << "no status";
    run.finish();

    const auto events = run.recorder.events();
    EXPECT_EQ(count(events, Event::Error), 0u) << events.back().error;
    // At least one full pass: the block written and read back.
    EXPECT_GE(events.back().status.bytes, 2u * maxBlockSize);
    EXPECT_TRUE(boardFree());
}

TEST_F(WorkerTest, StopDuringConfigurationMakesNoPassAndClosesTheBoard)
{
    // Slow enough that the stop surely comes while the design is still going out.
    host->control("set link-rate=20000000");
    TestParams params = baseParams();
    params.design = EXAMPLE_DESIGN;
    WorkerRun run(params);
    // abort is set in the worker's thread as soon as it reports the board, before configuration
    // starts. The run is expected to finish configuring and then stop at the head of its first
    // pass, with no status.
    QObject::connect(&run.thread, &Thread::info, &run.thread, [&run] { run.thread.abort = true; },
                     Qt::DirectConnection);
    run.start();
    run.thread.wait();

    const auto events = run.recorder.events();
    // Only the board report: no pass ran and no error was raised.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events.front().kind, Event::Info);
    EXPECT_TRUE(boardFree()) << lineOf(serial);
    EXPECT_TRUE(fpgaIs("example")) << "the configuration was cut short: " << lineOf(serial);
}

// An error, or the latest board report followed by a status.
bool secondRunReports(const std::vector<Event>& events)
{
    // The latest Info is searched from the end; with none, info is rend and any status counts.
    const auto info = std::find_if(events.rbegin(), events.rend(), [](const Event& e) { return e.kind == Event::Info; });
    return count(events, Event::Error) > 0 ||
           std::any_of(events.rbegin(), info, [](const Event& e) { return e.kind == Event::Status; });
}

class SpeedTestTest : public WorkerTest {
protected:
    // Zero data and a design file, so the runs configure the example design.
    TestParams params()
    {
        TestParams params = baseParams();
        params.design = designFile(simhost::designs::exampleDesignWord);
        params.pattern = Pattern::zero;
        return params;
    }

    // Holds the controller's current worker for half a second in its first status, between two
    // library calls and with the board open; returns once it is held there.
    void stallFirstStatus(SpeedTest& test)
    {
        // The controller's workers are its children; right after the first start there is only
        // one.
        auto* worker = test.findChild<Thread*>();
        ASSERT_NE(worker, nullptr);
        QObject::connect(
            worker, &Thread::status, worker,
            [this] {
                // exchange lets only the first status sleep; later statuses pass at once.
                if (!stalled.exchange(true))
                    std::this_thread::sleep_for(500ms);
            },
            Qt::DirectConnection);
        // stalled is set as the sleep begins, so leaving the loop means the worker is holding the
        // board inside that sleep.
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (!stalled && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(1ms);
        ASSERT_TRUE(stalled);
    }

    std::atomic<bool> stalled{false};
};

TEST_F(SpeedTestTest, StartRightAfterStopWaitsForTheAbandonedWorker)
{
    SpeedTest test(nullptr);
    Recorder recorder;
    // Heard in this thread while waitFor runs the event loop.
    recorder.listen(&test, Qt::AutoConnection);

    ASSERT_TRUE(test.start(params()));
    stallFirstStatus(test);
    test.stop();
    // The new worker must wait until the stalled one closes the board; a board error here would
    // fail the loop below.
    ASSERT_TRUE(test.start(params()));
    EXPECT_TRUE(recorder.waitFor(secondRunReports));
    for (const Event& e : recorder.events())
        EXPECT_NE(e.kind, Event::Error) << e.error;
}

TEST_F(SpeedTestTest, NothingOfAnAbandonedRunReachesTheNewOne)
{
    SpeedTest test(nullptr);
    Recorder recorder;
    recorder.listen(&test, Qt::AutoConnection);

    ASSERT_TRUE(test.start(params()));
    // Kept as a raw pointer, since after stop the controller no longer tracks it.
    Thread* abandoned = test.findChild<Thread*>();
    ASSERT_NE(abandoned, nullptr);
    // Its first status fails its next read, so it ends with an error of its own. Nothing it sent
    // has been heard yet when the user stops it and starts again: all of it is still queued.
    std::atomic<bool> faulted{false};
    QObject::connect(
        abandoned, &Thread::status, abandoned,
        [&] {
            // Called from the worker's thread; the next read fails, and the worker ends with its
            // own error.
            if (!faulted.exchange(true))
                host->control("fault ReadPipe error=31");
        },
        Qt::DirectConnection);
    // Waits on the thread itself without running the event loop, so none of its signals have been
    // delivered yet.
    abandoned->wait();
    ASSERT_TRUE(faulted);
    test.stop();
    ASSERT_TRUE(test.start(params()));

    EXPECT_TRUE(recorder.waitFor(secondRunReports));
    const auto events = recorder.events();
    // The abandoned worker's queued board report and error are dropped, so only the new run's
    // single Info arrives.
    EXPECT_EQ(count(events, Event::Error), 0u);
    EXPECT_EQ(count(events, Event::Info), 1u);
    EXPECT_EQ(events.front().kind, Event::Info);
}

// At the end of the scope the destructor must stop both workers and wait for them, so the board is
// free afterwards.
TEST_F(SpeedTestTest, DestroyingTheControllerStopsAndWaitsForItsWorkers)
{
    {
        SpeedTest test(nullptr);
        test.start(params());
        stallFirstStatus(test);
        test.stop();
        test.start(params());  // waits behind the first, which holds the board
    }
    EXPECT_TRUE(boardFree()) << lineOf(serial);
}

}  // namespace

// Threads on the exported interface: boards in parallel, one board one call at a time.
#include "ApiTestSupport.h"

#include <orvex.h>

#include <SimHost.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace orvex::apitest {
namespace {

using ::testing::HasSubstr;

class ConcurrencyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        OxSetLogLevel(0);
        int32_t count = 0;
        ASSERT_EQ(errorText(OxEnumerate(0x2a9d, 0x7e41, &count)), "");
        ASSERT_EQ(count, 2);
        ASSERT_EQ(errorText(OxOpen(0, &first)), "");
        ASSERT_EQ(errorText(OxOpen(1, &second)), "");
    }

    void TearDown() override { releaseBoards(); }

    // The first board open again under a new handle, also after a test closed it.
    void reopenFirst()
    {
        OxCleanup();
        int32_t count = 0;
        ASSERT_EQ(errorText(OxEnumerate(0x2a9d, 0x7e41, &count)), "");
        ASSERT_EQ(errorText(OxOpen(0, &first)), "");
    }

    void configure(int32_t handle)
    {
        const auto design = boardOrder(designFile("EXDS"));
        ASSERT_EQ(errorText(OxProgramFpgaFromMemory(handle, design.data(),
                                                    static_cast<int32_t>(design.size()), 0)),
                  "");
    }

    simhost::testing::SimHost host{{"serial=A", "serial=B"}};
    int32_t first = 0;
    int32_t second = 0;
};

TEST_F(ConcurrencyTest, CallsOnTwoBoardsOverlap)
{
    configure(second);
    // A read of the unconfigured board is held back until its timeout; meanwhile the other board
    // must keep answering.
    ASSERT_EQ(OxSetTimeout(first, 1000), 0);
    std::atomic<bool> waiting{true};
    std::thread held([&] {
        uint32_t value;
        OxReadRegister(first, 0, &value);
        waiting = false;
    });
    int doneWhileHeld = 0;
    for (int i = 0; i < 20 && waiting; ++i) {
        uint32_t value = 0;
        EXPECT_EQ(OxWriteRegister(second, 0x10, static_cast<uint32_t>(i)), 0);
        EXPECT_EQ(OxReadRegister(second, 0x10, &value), 0);
        EXPECT_EQ(value, static_cast<uint32_t>(i));
        if (waiting)
            ++doneWhileHeld;
    }
    held.join();
    EXPECT_GT(doneWhileHeld, 0);
}

TEST_F(ConcurrencyTest, ThreadsSharingOneBoardNeverMixTheirTransfers)
{
    configure(first);
    constexpr int rounds = 100;
    // Sizes off the unit go through the board's scratch buffer, whole units straight through.
    auto worker = [&](uint32_t address, uint8_t seed, int32_t size, std::atomic<int>& failures) {
        std::vector<uint8_t> out(static_cast<std::size_t>(size));
        std::vector<uint8_t> in(out.size());
        for (int round = 0; round < rounds; ++round) {
            for (std::size_t i = 0; i < out.size(); ++i)
                out[i] = static_cast<uint8_t>(seed + round + i);
            if (OxWriteBlock(first, address, out.data(), size, 0) != 0 ||
                OxReadBlock(first, address, in.data(), size, 0) != 0 || in != out)
                ++failures;
        }
    };
    std::atomic<int> failures{0};
    std::thread a(worker, 0x0, 1, 8193, std::ref(failures));
    std::thread b(worker, 0x100000, 77, 8192, std::ref(failures));
    std::thread c(worker, 0x200000, 200, 100, std::ref(failures));
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(failures.load(), 0);
}

// Standard output of the process, while it lives, goes to a pipe that the test reads.
class StdoutWatch {
public:
    StdoutWatch()
    {
        if (::pipe(ends) == 0) {
            saved = ::dup(STDOUT_FILENO);
            ::dup2(ends[1], STDOUT_FILENO);
        }
    }
    ~StdoutWatch()
    {
        ::dup2(saved, STDOUT_FILENO);
        for (int fd : {saved, ends[0], ends[1]})
            ::close(fd);
    }
    // What was written since the last read, up to and including text; "" when the output ends
    // first.
    std::string readUntil(const std::string& text)
    {
        std::string seen;
        char c;
        while (seen.find(text) == std::string::npos)
            if (::read(ends[0], &c, 1) != 1)
                return {};
            else
                seen += c;
        return seen;
    }
    bool waitFor(const std::string& text) { return !readUntil(text).empty(); }

private:
    int ends[2] = {-1, -1};
    int saved = -1;
};

TEST_F(ConcurrencyTest, LibraryWideCallsRunBesideBoardCalls)
{
    const int32_t filed = OxClose(-1);
    ASSERT_NE(filed, 0);
    // A read of the unconfigured board without a timeout is held until the board goes. The call
    // holds the API lock from before its debug line until it returns.
    ASSERT_EQ(OxSetTimeout(first, 0), 0);
    const std::string serial = textOf(OxGetSerialNumber, first);
    std::atomic<bool> boardCallEnded{false};
    std::optional<StdoutWatch> output(std::in_place);
    OxSetLogLevel(3);
    std::thread board([&] {
        uint32_t value = 0;
        OxReadRegister(first, 0, &value);
        boardCallEnded = true;
    });
    const bool boardCallRunning = output->waitFor("DBG:   Read register");
    output.reset();

    auto libraryWide = std::async(std::launch::async, [&] {
        int32_t major = 0, minor = 0, build = 0;
        std::vector<char> text(OX_TEXT_BUFFER_SIZE);
        OxGetLastErrorText(filed, text.data());
        return OxGetVersion(&major, &minor, &build) == 0 && major == 1 && OxSetLogLevel(0) == 0 &&
               std::string(text.data()).rfind("Invalid handle. [", 0) == 0;
    });
    // Calls that waited for the board call would wait until the board goes.
    const bool ranBeside =
        libraryWide.wait_for(std::chrono::seconds(30)) == std::future_status::ready &&
        !boardCallEnded;
    OxSetLogLevel(0);
    host.control("detach " + serial);
    board.join();
    EXPECT_TRUE(boardCallRunning);
    EXPECT_TRUE(ranBeside);
    EXPECT_TRUE(libraryWide.get());
}

// A call that takes the API lock exclusively, made while the first board is being read.
struct ExclusiveCall {
    const char* name;
    std::function<void(int32_t board)> call;
};

class ExclusiveCallTest : public ConcurrencyTest,
                          public ::testing::WithParamInterface<ExclusiveCall> {};

// A read of the unconfigured board stays inside the library until its pipe timeout. The board
// call logs its failure while it still holds the API lock, so an exclusive call that waited for
// it marks its return on standard output only after that line.
TEST_P(ExclusiveCallTest, WaitsForABoardCallInsideTheLibrary)
{
    ASSERT_EQ(OxSetTimeout(first, 2000), 0);
    const std::string returned = std::string(GetParam().name) + " returned\n";
    std::optional<StdoutWatch> output(std::in_place);
    OxSetLogLevel(3);
    std::thread board([&] {
        uint32_t value = 0;
        OxReadRegister(first, 0, &value);
    });
    const bool boardCallInside = output->waitFor("DBG:   Read register");
    std::thread exclusive([&] {
        GetParam().call(first);
        ::write(STDOUT_FILENO, returned.data(), returned.size());
    });
    const std::string beforeReturn = output->readUntil(returned);
    board.join();
    exclusive.join();
    output.reset();
    OxSetLogLevel(0);
    EXPECT_TRUE(boardCallInside);
    // Ended by its timeout, not cut short by the exclusive call.
    EXPECT_THAT(beforeReturn,
                HasSubstr("ERR: Failed to read data from device (using bulk transfer). [ => System "
                          "error: The semaphore timeout period has expired. ]"));
}

// Threads that call one board back to back always leave one of them holding the API lock shared
// while it waits for the board. An exclusive call must get its turn once the calls already running
// end; the threads go on until it returns, so one that waits for them fails at the bound.
TEST_P(ExclusiveCallTest, GetsItsTurnWhileThreadsKeepOneBoardBusy)
{
    for (int threads : {2, 4}) {
        SCOPED_TRACE(std::to_string(threads) + " threads on one board");
        reopenFirst();
        configure(first);
        std::atomic<bool> stop{false};
        std::atomic<int> calls{0};
        std::vector<std::thread> busy;
        for (int i = 0; i < threads; ++i)
            busy.emplace_back([&] {
                while (!stop) {
                    uint32_t value = 0;
                    // Fetched, so that failures after a close do not pile up in the table.
                    errorText(OxReadRegister(first, 0x10, &value));
                    ++calls;
                }
            });
        while (calls < 100 * threads)
            std::this_thread::yield();
        auto exclusive = std::async(std::launch::async, [&] { GetParam().call(first); });
        const bool returned =
            exclusive.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        stop = true;
        for (auto& thread : busy)
            thread.join();
        exclusive.wait();
        EXPECT_TRUE(returned) << "the exclusive call waited until the board calls stopped";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Calls, ExclusiveCallTest,
    ::testing::Values(ExclusiveCall{"Close", [](int32_t board) { OxClose(board); }},
                      ExclusiveCall{"Open",
                                    [](int32_t) {
                                        int32_t handle;
                                        OxOpen(0, &handle);
                                    }},
                      ExclusiveCall{"Enumerate",
                                    [](int32_t) {
                                        int32_t count;
                                        OxEnumerate(0x2a9d, 0x7e41, &count);
                                    }},
                      ExclusiveCall{"Cleanup", [](int32_t) { OxCleanup(); }},
                      ExclusiveCall{"Init", [](int32_t) { OxInit(); }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvex::apitest

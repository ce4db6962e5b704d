// Threads on the exported interface: boards in parallel, one board one call at a time.
#include "ApiTestSupport.h"

#include <orvex.h>

#include <SimHost.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace orvex::apitest {
namespace {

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

    void TearDown() override
    {
        OxCleanup();
        int32_t count = 0;
        OxEnumerate(0, 0, &count);
        OxSetLogLevel(2);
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

TEST_F(ConcurrencyTest, LibraryWideCallsRunBesideBoardCalls)
{
    configure(first);
    std::atomic<bool> running{true};
    std::thread board([&] {
        std::vector<uint8_t> block(65536);
        while (running)
            OxWriteBlock(first, 0, block.data(), static_cast<int32_t>(block.size()), 0);
    });
    for (int i = 0; i < 200; ++i) {
        int32_t major, minor, build;
        EXPECT_EQ(OxGetVersion(&major, &minor, &build), 0);
        EXPECT_EQ(OxSetLogLevel(0), 0);
        int32_t failed = OxClose(-1);
        EXPECT_NE(errorText(failed), "");
    }
    running = false;
    board.join();
}

}  // namespace
}  // namespace orvex::apitest

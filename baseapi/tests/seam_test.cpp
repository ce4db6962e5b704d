// The exported functions where memory runs out or the platform reports an odd pipe. This program's
// own operator new, WinUsb_GetPipePolicy and WinUsb_SetPipePolicy come before those of its
// libraries (its symbols are exported), so a test can make them misbehave or watch them.
#include "ApiTestSupport.h"
#include "PlatformFunction.h"

#include <orvex.h>

#include <SimHost.h>

#include <windows.h>
#include <winusb.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <future>
#include <new>
#include <set>
#include <string>
#include <vector>

namespace {

using orvex::apitest::platformFunction;

// What the calling thread may still allocate; the in-process simulated host's threads are free.
struct AllocationBudget {
    std::size_t count = SIZE_MAX;    // allocations left; SIZE_MAX: no limit
    std::size_t largest = SIZE_MAX;  // bytes of the largest one
    bool onlyOne = false;            // the first refusal lifts the limit
    bool refused = false;
};
thread_local AllocationBudget budget;

// While set, every bulk pipe reports a maximum transfer size of 0.
std::atomic<bool> zeroTransferSize{false};

// The transfer timeout that each pipe id was last set to with success; 0: never set.
std::array<std::atomic<ULONG>, 256> pipeTimeouts{};

}  // namespace

void* operator new(std::size_t size)
{
    if (budget.count == 0 || size > budget.largest) {
        budget.refused = true;
        if (budget.onlyOne)
            budget.count = budget.largest = SIZE_MAX;
        throw std::bad_alloc();
    }
    if (budget.count != SIZE_MAX)
        --budget.count;
    if (void* block = std::malloc(size == 0 ? 1 : size))
        return block;
    throw std::bad_alloc();
}

void operator delete(void* block) noexcept
{
    std::free(block);
}

void operator delete(void* block, std::size_t) noexcept
{
    std::free(block);
}

extern "C" BOOL WINAPI WinUsb_GetPipePolicy(WINUSB_INTERFACE_HANDLE InterfaceHandle, UCHAR PipeID,
                                            ULONG PolicyType, PULONG ValueLength, PVOID Value)
{
    static const auto platform =
        platformFunction<decltype(&WinUsb_GetPipePolicy)>("WinUsb_GetPipePolicy");
    const BOOL result = platform(InterfaceHandle, PipeID, PolicyType, ValueLength, Value);
    if (result && PolicyType == MAXIMUM_TRANSFER_SIZE && zeroTransferSize)
        *static_cast<ULONG*>(Value) = 0;
    return result;
}

extern "C" BOOL WINAPI WinUsb_SetPipePolicy(WINUSB_INTERFACE_HANDLE InterfaceHandle, UCHAR PipeID,
                                            ULONG PolicyType, ULONG ValueLength, PVOID Value)
{
    static const auto platform =
        platformFunction<decltype(&WinUsb_SetPipePolicy)>("WinUsb_SetPipePolicy");
    const BOOL result = platform(InterfaceHandle, PipeID, PolicyType, ValueLength, Value);
    if (result && PolicyType == PIPE_TRANSFER_TIMEOUT)
        pipeTimeouts[PipeID] = *static_cast<const ULONG*>(Value);
    return result;
}

namespace orvex::apitest {
namespace {

using ::testing::AnyOf;
using ::testing::Contains;
using ::testing::Eq;
using ::testing::StartsWith;

// Limits the calling thread's allocations for the scope.
class ScopedBudget {
public:
    ScopedBudget(std::size_t count, std::size_t largest, bool onlyOne = false)
    {
        budget = {count, largest, onlyOne, false};
    }
    ScopedBudget(const ScopedBudget&) = delete;
    ScopedBudget& operator=(const ScopedBudget&) = delete;
    ~ScopedBudget() { budget = {}; }
    bool refused() const { return budget.refused; }
};

constexpr std::size_t unlimited = SIZE_MAX;

std::string failure(const std::string& message)
{
    return message + " [baseapi/src/";
}

class SeamTest : public ::testing::Test {
protected:
    void SetUp() override { OxSetLogLevel(0); }

    void TearDown() override
    {
        zeroTransferSize = false;
        for (auto& timeout : pipeTimeouts)
            timeout = 0;
        releaseBoards();
    }

    int32_t openBoard()
    {
        int32_t count = 0;
        int32_t handle = 0;
        EXPECT_EQ(errorText(OxEnumerate(0x2a9d, 0x7e41, &count)), "");
        EXPECT_EQ(count, 1);
        EXPECT_EQ(errorText(OxOpen(0, &handle)), "");
        return handle;
    }

    simhost::testing::SimHost host;
};

TEST_F(SeamTest, TooLongWriteIsRefusedBeforeItsBufferGrows)
{
    const int32_t handle = openBoard();
    const uint8_t data[4] = {};
    for (int32_t size : {0x1000000, 0x7FFFFFFF}) {
        int32_t result = 0;
        {
            ScopedBudget small(unlimited, 1 << 20);
            result = OxWriteBlock(handle, 0, data, size, 0);
        }
        EXPECT_THAT(errorText(result), StartsWith(failure("Packet size too large."))) << size;
    }
}

TEST_F(SeamTest, DesignSizeFieldBeyondItsStreamCostsNoMemory)
{
    const int32_t handle = openBoard();
    const auto design = boardOrder(designFile("EXDS"));
    // Far larger than what the stream unpacks (4 KiB), or than any design can be.
    for (uint32_t sizeField : {0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu}) {
        const auto form = compressedForm(design, sizeField);
        int32_t result = 0;
        {
            ScopedBudget small(unlimited, 4 << 20);
            result = OxProgramFpgaFromMemory(handle, form.data(),
                                             static_cast<int32_t>(form.size()), 1);
        }
        EXPECT_THAT(errorText(result),
                    StartsWith(failure("Decompressed size not equal to expected size.")))
            << sizeField;
    }
}

// A failing exported call and the text it gives when memory does not run out.
struct FailingCall {
    const char* name;
    std::function<int32_t()> call;
    std::string text;
};

class OutOfMemoryTest : public SeamTest, public ::testing::WithParamInterface<FailingCall> {};

// Every allocation of the call is made to fail in turn, alone or with all the ones after it: the
// call still returns a failure number, whose text is fetched once memory is back. The text is the
// call's own, the allocation's failure or the fixed one, never a text without its message.
TEST_P(OutOfMemoryTest, EveryAllocationThatFailsStillGivesAResult)
{
    const auto oneOfTheTexts =
        AnyOf(StartsWith(GetParam().text), Eq("std::bad_alloc"), Eq("Out of memory."));
    std::set<std::string> texts;
    for (bool onlyOne : {false, true}) {
        SCOPED_TRACE(onlyOne ? "one allocation fails" : "an allocation and all after it fail");
        for (std::size_t allowed = 0;; ++allowed) {
            int32_t result = 0;
            bool escaped = false;
            bool refused = false;
            {
                ScopedBudget budget(allowed, unlimited, onlyOne);
                try {
                    result = GetParam().call();
                } catch (...) {
                    escaped = true;
                }
                refused = budget.refused();
            }
            ASSERT_FALSE(escaped) << "an exception left the call after " << allowed
                                  << " allocations";
            ASSERT_NE(result, 0) << allowed;
            const std::string text = errorText(result);
            if (!refused) {
                EXPECT_THAT(text, StartsWith(GetParam().text));
                break;
            }
            EXPECT_THAT(text, oneOfTheTexts) << allowed;
            texts.insert(text);
        }
    }
    // Among them the text that stands in when the failure's own text could not be filed.
    EXPECT_THAT(texts, Contains("Out of memory."));
}

const std::vector<uint8_t> damagedForm{100, 0, 0, 0, 0x78, 0xDA, 1, 2, 3};

INSTANTIATE_TEST_SUITE_P(
    Calls, OutOfMemoryTest,
    ::testing::Values(
        FailingCall{"Close", [] { return OxClose(-1); }, failure("Invalid handle.")},
        FailingCall{"Open",
                    [] {
                        int32_t handle;
                        return OxOpen(99, &handle);
                    },
                    failure("Enum id out of range.")},
        FailingCall{"ReadRegister",
                    [] {
                        uint32_t value;
                        return OxReadRegister(-1, 0, &value);
                    },
                    failure("Invalid handle.")},
        FailingCall{"ProgramFromFile", [] { return OxProgramFpgaFromBin(-1, "/no/such.bin"); },
                    "Can't open file: /no/such.bin [baseapi/src/"},
        FailingCall{"ProgramFromMemory",
                    [] {
                        return OxProgramFpgaFromMemory(-1, damagedForm.data(),
                                                       static_cast<int32_t>(damagedForm.size()), 1);
                    },
                    failure("Failed to decompress FPGA design.")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SeamTest, EveryPipeIsSetBackAfterTheDesignTransfer)
{
    const int32_t handle = openBoard();
    // Raising the timeout sets both pipes; setting it back then fails on the first (0x02).
    host.control("fault SetPipePolicy policy=3 skip=2 board=OX7E41A0000001");
    const auto design = boardOrder(designFile("EXDS"));
    EXPECT_THAT(errorText(OxProgramFpgaFromMemory(handle, design.data(),
                                                  static_cast<int32_t>(design.size()), 0)),
                StartsWith("Can't set USB transfer timeout. [ => System error: "));
    EXPECT_EQ(pipeTimeouts[0x02], 10000u);
    // Not left at the raised value behind the failed pipe.
    EXPECT_EQ(pipeTimeouts[0x86], 1000u);
}

TEST_F(SeamTest, PipesOfMaximumTransferSizeZeroFailEachTransferAtOnce)
{
    zeroTransferSize = true;
    const int32_t handle = openBoard();
    // The board opens and answers its vendor requests; only the bulk pipes cannot move data.
    EXPECT_EQ(textOf(OxGetSerialNumber, handle), "OX7E41A0000001");
    auto transfers = std::async(std::launch::async, [handle] {
        uint32_t value = 0;
        return std::vector<std::string>{errorText(OxReadRegister(handle, 0, &value)),
                                        errorText(OxWriteRegister(handle, 0, 1))};
    });
    // A transfer that is not refused asks for chunks of 0 bytes for ever.
    if (transfers.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "a zero maximum transfer size not refused: the transfers still run";
        // Without its board the looping transfer fails and the call returns.
        host.control("detach OX7E41A0000001");
    }
    const std::string text = failure("The device's bulk pipes report a maximum transfer size of 0.");
    for (const std::string& transfer : transfers.get())
        EXPECT_THAT(transfer, StartsWith(text));
}

}  // namespace
}  // namespace orvex::apitest

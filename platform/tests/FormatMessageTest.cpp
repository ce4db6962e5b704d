/*
 * Tests FormatMessageA's system-table lookup from outside, through its public signature only. A
 * parameterised suite checks that each listed code returns its exact text with CR LF and the right
 * count, and leaves the last error untouched. Further tests cover an unknown code, the insert
 * rule, buffers one byte short or smaller, and refused flag sets or a null buffer. The failure
 * tests expect a return of 0 with the error readable through GetLastError, and no byte written to
 * the caller's buffer.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Every test here passes FORMAT_MESSAGE_IGNORE_INSERTS except where a case checks what happens
// without it, so texts holding % inserts are accepted.
constexpr DWORD fromSystem = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
// The language is passed to match a real caller, but FormatMessageA ignores it and always returns
// the English table text.
constexpr DWORD defaultLanguage = MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT);

struct SystemText {
    DWORD code;
    const char* text;
};

class SystemTextTest : public ::testing::TestWithParam<SystemText> {};

TEST_P(SystemTextTest, GivesTheSystemsTextWithItsLineEnd)
{
    const SystemText& expected = GetParam();
    std::string wanted = std::string(expected.text) + "\r\n";
    // Each code runs once with IGNORE_INSERTS and once without it, and both runs must succeed.
    // That holds only because none of the texts listed below contains '%': a text with an insert
    // is refused on the second pass.
    for (DWORD flags : {fromSystem, DWORD{FORMAT_MESSAGE_FROM_SYSTEM}}) {
        char buffer[1024];
        // Filling with 'x' means std::string(buffer) stops only at a terminator that
        // FormatMessageA itself wrote, so a missing terminator would show up as a wrong string.
        std::memset(buffer, 'x', sizeof buffer);
        // 12345 is a marker value: if it is still there after the call, the successful call did
        // not reset the last error.
        SetLastError(12345);
        DWORD written =
            FormatMessageA(flags, nullptr, expected.code, defaultLanguage, buffer, sizeof buffer, nullptr);
        EXPECT_EQ(written, wanted.size());
        EXPECT_EQ(std::string(buffer), wanted);
        EXPECT_EQ(GetLastError(), 12345u) << "success leaves the last error alone";
    }
}

// The name generator labels each case by its number, for example Code1167. Codes whose texts hold
// % inserts are left out here, because the loop's pass without IGNORE_INSERTS would refuse them.
INSTANTIATE_TEST_SUITE_P(
    EveryCodeTheStandInReports, SystemTextTest,
    ::testing::Values(
        SystemText{0, "The operation completed successfully."},
        SystemText{1, "Incorrect function."},
        SystemText{2, "The system cannot find the file specified."},
        SystemText{5, "Access is denied."},
        SystemText{6, "The handle is invalid."},
        SystemText{8, "Not enough memory resources are available to process this command."},
        SystemText{13, "The data is invalid."},
        SystemText{31, "A device attached to the system is not functioning."},
        SystemText{32, "The process cannot access the file because it is being used by another process."},
        SystemText{50, "The request is not supported."},
        SystemText{87, "The parameter is incorrect."},
        SystemText{121, "The semaphore timeout period has expired."},
        SystemText{122, "The data area passed to a system call is too small."},
        SystemText{123, "The filename, directory name, or volume label syntax is incorrect."},
        SystemText{259, "No more data is available."},
        SystemText{997, "Overlapped I/O operation is in progress."},
        SystemText{1052, "The requested control is not valid for this service."},
        SystemText{1053, "The service did not respond to the start or control request in a timely fashion."},
        SystemText{1056, "An instance of the service is already running."},
        SystemText{1058, "The service cannot be started, either because it is disabled or because it has no "
                         "enabled devices associated with it."},
        SystemText{1060, "The specified service does not exist as an installed service."},
        SystemText{1061, "The service cannot accept control messages at this time."},
        SystemText{1062, "The service has not been started."},
        SystemText{1063, "The service process could not connect to the service controller."},
        SystemText{1065, "The database specified does not exist."},
        SystemText{1067, "The process terminated unexpectedly."},
        SystemText{1072, "The specified service has been marked for deletion."},
        SystemText{1073, "The specified service already exists."},
        SystemText{1083, "The executable program that this service is configured to run in does not implement "
                         "the service."},
        SystemText{1167, "The device is not connected."},
        SystemText{1168, "Element not found."},
        SystemText{1722, "The RPC server is unavailable."},
        SystemText{1784, "The supplied user buffer is not valid for the requested operation."}),
    [](const auto& info) { return "Code" + std::to_string(info.param.code); });

TEST(FormatMessageTest, UnknownCodeFailsWithMessageNotFoundAndLeavesTheBuffer)
{
    // The buffer is filled beforehand so the test can show that a lookup failure writes nothing.
    char buffer[64] = "untouched";
    EXPECT_EQ(FormatMessageA(fromSystem, nullptr, 4242, defaultLanguage, buffer, sizeof buffer, nullptr), 0u);
    EXPECT_EQ(GetLastError(), DWORD{ERROR_MR_MID_NOT_FOUND});
    EXPECT_STREQ(buffer, "untouched");
}

TEST(FormatMessageTest, MessageNotFoundTextKeepsItsInsertsOnlyWhenAskedTo)
{
    char buffer[256];
    ASSERT_GT(FormatMessageA(fromSystem, nullptr, ERROR_MR_MID_NOT_FOUND, 0, buffer, sizeof buffer, nullptr), 0u);
    EXPECT_STREQ(buffer,
                 "The system cannot find message text for message number 0x%1 in the message file for %2.\r\n");
    // The same code without IGNORE_INSERTS must fail with ERROR_INVALID_PARAMETER, because its
    // text contains '%'.
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_MR_MID_NOT_FOUND, 0, buffer,
                             sizeof buffer, nullptr),
              0u);
    EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_PARAMETER});
}

TEST(FormatMessageTest, TooSmallBufferFailsWithoutWritingPastItsSize)
{
    const std::string text = "Access is denied.\r\n";  // 19 characters and the terminator
    // The text needs 20 bytes: 19 characters plus the terminator. So 0, 1 and 19 are all too
    // small, and 19 is the case just one byte short.
    for (DWORD size : {DWORD{0}, DWORD{1}, DWORD{19}}) {
        char buffer[32];
        std::memset(buffer, 'x', sizeof buffer);
        EXPECT_EQ(FormatMessageA(fromSystem, nullptr, ERROR_ACCESS_DENIED, 0, buffer, size, nullptr), 0u);
        EXPECT_EQ(GetLastError(), DWORD{ERROR_INSUFFICIENT_BUFFER}) << size;
        // Only bytes from size upward are checked, which is the region the caller never handed
        // over.
        for (std::size_t i = size; i < sizeof buffer; ++i)
            ASSERT_EQ(buffer[i], 'x') << "byte " << i << " with size " << size;
    }
    // Twenty bytes is the smallest buffer that fits: the check is text.size() < nSize, and 19 <
    // 20.
    char exact[20];
    EXPECT_EQ(FormatMessageA(fromSystem, nullptr, ERROR_ACCESS_DENIED, 0, exact, sizeof exact, nullptr),
              text.size());
    EXPECT_EQ(std::string(exact), text);
}

TEST(FormatMessageTest, OtherSourcesAndNoBufferAreRefused)
{
    char buffer[64];
    // A flags value of 0 is refused because FORMAT_MESSAGE_FROM_SYSTEM is missing. ALLOCATE_BUFFER
    // is refused even when FROM_SYSTEM is set.
    const DWORD refused[] = {FORMAT_MESSAGE_FROM_STRING, FORMAT_MESSAGE_FROM_HMODULE, 0,
                             fromSystem | FORMAT_MESSAGE_ALLOCATE_BUFFER};
    for (DWORD flags : refused) {
        EXPECT_EQ(FormatMessageA(flags, nullptr, ERROR_ACCESS_DENIED, 0, buffer, sizeof buffer, nullptr), 0u);
        EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_PARAMETER}) << std::hex << flags;
    }
    // A null buffer is refused with ERROR_INVALID_PARAMETER even though the flags and size are
    // valid.
    EXPECT_EQ(FormatMessageA(fromSystem, nullptr, ERROR_ACCESS_DENIED, 0, nullptr, 64, nullptr), 0u);
    EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_PARAMETER});
}

}  // namespace

// FormatMessageA with the system's own English texts of the errors this library can report.
#include "ApiCall.h"

#include <cstring>
#include <string_view>

namespace {

// Pairs a Win32 error code with its text, which already includes the trailing CR LF, so the text
// can be copied out without any formatting.
struct SystemMessage {
    DWORD code;
    std::string_view text;
};

// Each text ends in CR LF, as the system's message table gives it.
constexpr SystemMessage systemMessages[] = {
    {ERROR_SUCCESS, "The operation completed successfully.\r\n"},
    {ERROR_INVALID_FUNCTION, "Incorrect function.\r\n"},
    {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified.\r\n"},
    {ERROR_ACCESS_DENIED, "Access is denied.\r\n"},
    {ERROR_INVALID_HANDLE, "The handle is invalid.\r\n"},
    {ERROR_NOT_ENOUGH_MEMORY, "Not enough memory resources are available to process this command.\r\n"},
    {ERROR_INVALID_DATA, "The data is invalid.\r\n"},
    {ERROR_GEN_FAILURE, "A device attached to the system is not functioning.\r\n"},
    {ERROR_SHARING_VIOLATION,
     "The process cannot access the file because it is being used by another process.\r\n"},
    {ERROR_NOT_SUPPORTED, "The request is not supported.\r\n"},
    {ERROR_INVALID_PARAMETER, "The parameter is incorrect.\r\n"},
    {ERROR_SEM_TIMEOUT, "The semaphore timeout period has expired.\r\n"},
    {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small.\r\n"},
    {ERROR_INVALID_NAME, "The filename, directory name, or volume label syntax is incorrect.\r\n"},
    {ERROR_BAD_EXE_FORMAT, "%1 is not a valid Win32 application.\r\n"},
    {ERROR_NO_MORE_ITEMS, "No more data is available.\r\n"},
    {ERROR_MR_MID_NOT_FOUND,
     "The system cannot find message text for message number 0x%1 in the message file for %2.\r\n"},
    {ERROR_IO_PENDING, "Overlapped I/O operation is in progress.\r\n"},
    {ERROR_INVALID_SERVICE_CONTROL, "The requested control is not valid for this service.\r\n"},
    {ERROR_SERVICE_REQUEST_TIMEOUT,
     "The service did not respond to the start or control request in a timely fashion.\r\n"},
    {ERROR_SERVICE_ALREADY_RUNNING, "An instance of the service is already running.\r\n"},
    {ERROR_SERVICE_DISABLED,
     "The service cannot be started, either because it is disabled or because it has no enabled devices "
     "associated with it.\r\n"},
    {ERROR_SERVICE_DOES_NOT_EXIST, "The specified service does not exist as an installed service.\r\n"},
    {ERROR_SERVICE_CANNOT_ACCEPT_CTRL, "The service cannot accept control messages at this time.\r\n"},
    {ERROR_SERVICE_NOT_ACTIVE, "The service has not been started.\r\n"},
    {ERROR_FAILED_SERVICE_CONTROLLER_CONNECT,
     "The service process could not connect to the service controller.\r\n"},
    {ERROR_DATABASE_DOES_NOT_EXIST, "The database specified does not exist.\r\n"},
    {ERROR_PROCESS_ABORTED, "The process terminated unexpectedly.\r\n"},
    {ERROR_SERVICE_MARKED_FOR_DELETE, "The specified service has been marked for deletion.\r\n"},
    {ERROR_SERVICE_EXISTS, "The specified service already exists.\r\n"},
    {ERROR_SERVICE_NOT_IN_EXE,
     "The executable program that this service is configured to run in does not implement the service.\r\n"},
    {ERROR_DEVICE_NOT_CONNECTED, "The device is not connected.\r\n"},
    {ERROR_NOT_FOUND, "Element not found.\r\n"},
    {RPC_S_SERVER_UNAVAILABLE, "The RPC server is unavailable.\r\n"},
    {ERROR_INVALID_USER_BUFFER, "The supplied user buffer is not valid for the requested operation.\r\n"},
};

// Scans the table in order and returns the first matching text. The returned view points into
// constexpr storage, so it stays valid for the life of the program.
std::string_view findSystemMessage(DWORD code)
{
    for (const SystemMessage& message : systemMessages)
        if (message.code == code)
            return message.text;
    // An unknown code is thrown as ERROR_MR_MID_NOT_FOUND before FormatMessageA touches the
    // caller's buffer. So a failed lookup leaves every byte of that buffer as it was.
    throw winplatform::Win32Error(ERROR_MR_MID_NOT_FOUND);
}

}  // namespace

// Handles only the FROM_SYSTEM path. The source, language and argument parameters are ignored, so
// every language gets the same English text. When the body throws, the caller gets 0 and the error
// code through GetLastError.
DWORD WINAPI FormatMessageA(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId,
                            LPSTR lpBuffer, DWORD nSize, void* Arguments)
{
    (void)lpSource;
    (void)dwLanguageId;
    (void)Arguments;
    using winplatform::require;
    return winplatform::apiCall<DWORD>(0, [&]() -> DWORD {
        // Each of these flags names another source or asks for a buffer to be allocated, and none
        // of them is handled. Any one of them being set causes a refusal.
        constexpr DWORD otherSources = FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_FROM_HMODULE |
                                       FORMAT_MESSAGE_ALLOCATE_BUFFER;
        // All three conditions must hold: FROM_SYSTEM is set, no other source is named, and a
        // buffer is given. A null lpBuffer fails here, before any copy.
        require((dwFlags & FORMAT_MESSAGE_FROM_SYSTEM) && !(dwFlags & otherSources) && lpBuffer,
                ERROR_INVALID_PARAMETER);
        // The lookup comes before the insert check, so an unknown code reports
        // ERROR_MR_MID_NOT_FOUND rather than ERROR_INVALID_PARAMETER.
        std::string_view text = findSystemMessage(dwMessageId);
        // Inserts are only ever left as they stand: filling them is not offered.
        require(text.find('%') == std::string_view::npos || (dwFlags & FORMAT_MESSAGE_IGNORE_INSERTS),
                ERROR_INVALID_PARAMETER);
        // The size must be strictly less than nSize to leave room for the terminator. For example,
        // "Access is denied.\r\n" has 19 characters: nSize 20 passes, while 19 (or 0) fails before
        // any byte is written.
        require(text.size() < nSize, ERROR_INSUFFICIENT_BUFFER);
        std::memcpy(lpBuffer, text.data(), text.size());
        // The terminator goes right after the text. The returned count leaves it out, so the
        // example above returns 19.
        lpBuffer[text.size()] = '\0';
        return static_cast<DWORD>(text.size());
    });
}

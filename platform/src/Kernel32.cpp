// Device files (CreateFileA opens a board of the simulated host, CloseHandle lets it go) and the
// running program's own path.
#include "DeviceFile.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

using namespace winplatform;
using simhost::wire::Op;
using simhost::wire::Writer;

namespace {

// Matches only the "\\?\" and "\\.\" prefixes in the first four characters; the rest of the name
// is left for the host to judge.
bool isDevicePath(const char* path)
{
    return std::strncmp(path, "\\\\?\\", 4) == 0 || std::strncmp(path, "\\\\.\\", 4) == 0;
}

}  // namespace

HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                          DWORD dwFlagsAndAttributes, HANDLE hTemplateFile)
{
    (void)lpSecurityAttributes;
    (void)dwCreationDisposition;
    (void)dwFlagsAndAttributes;
    (void)hTemplateFile;
    return apiCall(INVALID_HANDLE_VALUE, [&] {
        require(lpFileName != nullptr, ERROR_INVALID_PARAMETER);
        // Only the host's device interfaces exist on this machine.
        require(isDevicePath(lpFileName), ERROR_FILE_NOT_FOUND);
        // No listening host reads as ERROR_FILE_NOT_FOUND, the same as a path that is not a
        // device.
        std::unique_ptr<HostConnection> connection = HostConnection::connect();
        require(connection != nullptr, ERROR_FILE_NOT_FOUND);
        // A refused open throws the host's error before any handle exists, and the connection is
        // dropped along with its unique_ptr.
        connection->request(
            Op::OpenDevice, Writer().str(lpFileName).u32(dwDesiredAccess).u32(dwShareMode).bytes);
        // The board stays open on this connection for as long as the handle lives.
        HANDLE handle = HandleTable::instance().add(std::make_shared<DeviceFile>(std::move(connection)));
        SetLastError(ERROR_SUCCESS);
        return handle;
    });
}

BOOL WINAPI CloseHandle(HANDLE hObject)
{
    // The DeviceFile is taken out of the table before it closes, and its close lets the host
    // release the board so that it can be opened again at once.
    return apiBool([&] { HandleTable::instance().remove<DeviceFile>(hObject)->close(); });
}

DWORD WINAPI GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize)
{
    return apiCall<DWORD>(0, [&]() -> DWORD {
        // Other modules have no file name of their own here.
        require(hModule == nullptr, ERROR_INVALID_HANDLE);
        // A zero size leaves no room even for the terminator.
        require(lpFilename != nullptr && nSize > 0, ERROR_INSUFFICIENT_BUFFER);
        std::error_code error;
        const std::string path = std::filesystem::read_symlink("/proc/self/exe", error).string();
        require(!error, ERROR_FILE_NOT_FOUND);
        // Example: a 20-character path with nSize 8 copies 7 characters plus the terminator, then
        // returns 8 with ERROR_INSUFFICIENT_BUFFER.
        const std::size_t copied = std::min<std::size_t>(path.size(), nSize - 1);
        std::memcpy(lpFilename, path.data(), copied);
        lpFilename[copied] = '\0';
        if (copied < path.size()) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return nSize;
        }
        SetLastError(ERROR_SUCCESS);
        return static_cast<DWORD>(copied);
    });
}

// A small service program for the tests. It writes what reaches it to
// $ORVEX_TEST_SERVICE_DIR/<service name>.log, one line per event, and while the file
// <service name>.hold exists there its handler waits before it returns (.slow-start holds the
// RUNNING report back the same way). <service name>.accepts, when present, holds the controls it
// accepts (else stop, pause and continue, shutdown). Control 201 is refused by the handler with
// ERROR_NOT_SUPPORTED; control 202 reports the seven numbers of <service name>.status as its
// status. Its first line after "main" lists the descriptors it was started with ("fds 0 1 2").
// Started without the manager it prints the dispatcher's error.
#include <dbt.h>
#include <windows.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// The handler answers this control with ERROR_NOT_SUPPORTED right after the hold, without
// reporting any status.
constexpr DWORD refusedControl = 201;
constexpr DWORD reportFileControl = 202;

// serviceMain registers a device-interface filter for each of these classes after RUNNING is
// reported.
constexpr GUID watchedClasses[] = {
    {0x3B9FB65E, 0x45C1, 0x4431, {0x89, 0x71, 0xA8, 0xB6, 0x52, 0xC4, 0xB8, 0x18}},  // board
    {0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}},  // USB device
    {0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}},  // HID
};

// Set from argv[0] in serviceMain; every path from fileFor depends on it, so main logs nothing
// while it is empty.
std::string serviceName;
// Filled in main before the dispatcher starts, so it lists only the descriptors the process was
// started with.
std::string startDescriptors;
SERVICE_STATUS_HANDLE statusHandle;
// Shared by report and the handler: report changes only dwCurrentState, while control 202
// overwrites every field.
SERVICE_STATUS status;

// The open descriptors, in order.
std::string openDescriptors()
{
    DIR* folder = ::opendir("/proc/self/fd");
    if (!folder)
        return "fds unknown";
    std::vector<int> open;
    // Skips "." and ".." and the descriptor opendir itself holds, which would otherwise appear in
    // the list.
    for (const dirent* entry; (entry = ::readdir(folder)) != nullptr;)
        if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != ::dirfd(folder))
            open.push_back(std::atoi(entry->d_name));
    ::closedir(folder);
    // readdir gives no fixed order; sorting makes the line comparable, for example "fds 0 1 2".
    std::sort(open.begin(), open.end());
    std::string list = "fds";
    for (int fd : open)
        list += " " + std::to_string(fd);
    return list;
}

std::string fileFor(const char* suffix)
{
    const char* folder = std::getenv("ORVEX_TEST_SERVICE_DIR");
    // Falls back to /tmp when the variable is unset; with folder /x, service svc and suffix .log
    // this gives /x/svc.log.
    return std::string(folder ? folder : "/tmp") + "/" + serviceName + suffix;
}

void log(const std::string& line)
{
    // Opened anew for each line with O_APPEND, so every line lands at the current end in one
    // write; if the open fails the line is dropped.
    int fd = ::open(fileFor(".log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    std::string text = line + "\n";
    if (fd >= 0 && ::write(fd, text.data(), text.size()) < 0)
        std::perror("log");
    if (fd >= 0)
        ::close(fd);
}

void waitWhileFileExists(const char* suffix)
{
    // Polls every 5 ms with no time limit; returns at once when the file is absent.
    while (::access(fileFor(suffix).c_str(), F_OK) == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

std::string guidText(const GUID& g)
{
    char text[40];
    std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

void report(DWORD state)
{
    status.dwCurrentState = state;
    if (!SetServiceStatus(statusHandle, &status))
        log("SetServiceStatus failed " + std::to_string(GetLastError()));
}

DWORD WINAPI handler(DWORD control, DWORD eventType, LPVOID eventData, LPVOID)
{
    // A device event adds the event type as four hex digits (0x8000 gives "8000"), the class GUID,
    // name, size and device type.
    std::string what = "control " + std::to_string(control);
    if (control == SERVICE_CONTROL_DEVICEEVENT) {
        // eventData is read as a device-interface record, the only kind of filter serviceMain
        // registers.
        const auto* record = static_cast<const DEV_BROADCAST_DEVICEINTERFACE_A*>(eventData);
        char type[16];
        std::snprintf(type, sizeof type, "%04X", static_cast<unsigned>(eventType));
        what += std::string(" ") + type + " " + guidText(record->dbcc_classguid) + " " + record->dbcc_name +
                " size=" + std::to_string(record->dbcc_size) + " type=" + std::to_string(record->dbcc_devicetype);
    }
    // "enter" is logged before the hold, so a test sees the handler was reached while .hold keeps
    // it waiting.
    log("enter " + what);
    waitWhileFileExists(".hold");
    // Checked before the switch, so control 201 never reaches the default branch and no status is
    // reported for it.
    if (control == refusedControl) {
        log("leave " + what);
        return ERROR_NOT_SUPPORTED;
    }
    switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
        report(SERVICE_STOPPED);
        break;
    case SERVICE_CONTROL_PAUSE:
        report(SERVICE_PAUSED);
        break;
    case SERVICE_CONTROL_CONTINUE:
        report(SERVICE_RUNNING);
        break;
    case reportFileControl: {
        // The seven numbers are read whitespace-separated in SERVICE_STATUS field order, and the
        // state just read is the one reported.
        std::ifstream in(fileFor(".status"));
        in >> status.dwServiceType >> status.dwCurrentState >> status.dwControlsAccepted >> status.dwWin32ExitCode >>
            status.dwServiceSpecificExitCode >> status.dwCheckPoint >> status.dwWaitHint;
        report(status.dwCurrentState);
        break;
    }
    default:
        // Any other control, device events included, re-reports the current status unchanged.
        report(status.dwCurrentState);
        break;
    }
    log("leave " + what);
    return NO_ERROR;
}

VOID WINAPI serviceMain(DWORD argc, LPSTR* argv)
{
    serviceName = argv[0];
    std::string line = "main pid=" + std::to_string(::getpid()) + " args=" + std::to_string(argc);
    for (DWORD i = 0; i < argc; ++i)
        line += std::string(" ") + argv[i];
    log(line);
    log(startDescriptors);

    // Refusals that only a running service can meet.
    log("handler-null " + std::to_string(RegisterServiceCtrlHandlerExA(argv[0], nullptr, nullptr) ? 0 : GetLastError()));
    statusHandle = RegisterServiceCtrlHandlerExA(argv[0], handler, nullptr);
    // Each probe logs 0 when the call succeeds and its error code otherwise.
    SERVICE_STATUS bad{SERVICE_WIN32, 99, 0, 0, 0, 0, 0};
    log("status-bad-state " + std::to_string(SetServiceStatus(statusHandle, &bad) ? 0 : GetLastError()));
    DEV_BROADCAST_DEVICEINTERFACE_A wrongType{sizeof(DEV_BROADCAST_DEVICEINTERFACE_A), 3, 0, {}, {0}};
    log("notify-bad-type " +
        std::to_string(RegisterDeviceNotificationA(statusHandle, &wrongType, DEVICE_NOTIFY_SERVICE_HANDLE) ? 0
                                                                                                          : GetLastError()));

    // A number in a readable .accepts file replaces this default; a missing file leaves it as is.
    DWORD accepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE | SERVICE_ACCEPT_SHUTDOWN;
    std::ifstream(fileFor(".accepts")) >> accepted;
    // Starts in START_PENDING; the .slow-start file can keep it there before RUNNING is reported.
    status = {SERVICE_WIN32, SERVICE_START_PENDING, accepted, 0, 0, 0, 0};
    waitWhileFileExists(".slow-start");
    report(SERVICE_RUNNING);
    for (const GUID& watched : watchedClasses) {
        DEV_BROADCAST_DEVICEINTERFACE_A filter{sizeof(DEV_BROADCAST_DEVICEINTERFACE_A), DBT_DEVTYP_DEVICEINTERFACE, 0,
                                               watched, {0}};
        if (!RegisterDeviceNotificationA(statusHandle, &filter, DEVICE_NOTIFY_SERVICE_HANDLE))
            log("RegisterDeviceNotificationA failed " + std::to_string(GetLastError()));
    }
    log("running");
}

}  // namespace

int main(int argc, char**)
{
    startDescriptors = openDescriptors();
    // The table's name is empty; the name used for the log files comes from argv[0] in
    // serviceMain.
    SERVICE_TABLE_ENTRYA table[] = {{const_cast<LPSTR>(""), serviceMain}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherA(table)) {
        const DWORD error = GetLastError();
        std::printf("dispatcher failed %u argc=%d\n", static_cast<unsigned>(error), argc);
        if (!serviceName.empty())  // it ran as a service
            log("dispatcher failed " + std::to_string(error));
        return 1;
    }
    log("dispatcher returned argc=" + std::to_string(argc));
    return 0;
}

// The service program's side: the dispatcher that runs the handler, the status reports and the
// device notifications. A program started by the host's manager finds its one-time start token in
// the environment; without it, the dispatcher cannot connect.
#include "ServiceConnection.h"

#include <dbt.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

using namespace winplatform;
using simhost::wire::Op;
using simhost::wire::Reader;
using simhost::wire::Writer;

namespace {

// The status handle's object has a connection of its own, because the dispatcher's connection is
// held for the whole of each NextControl wait and a status report must not queue behind it.
class ServiceStatusObject : public HandleObject {
public:
    explicit ServiceStatusObject(std::shared_ptr<HostConnection> connection) : connection(std::move(connection)) {}
    const std::shared_ptr<HostConnection> connection;
};

// What RegisterDeviceNotificationA hands out; the registration lasts as long as the service runs.
class DeviceNotificationObject : public HandleObject {};

// The process's one dispatcher.
struct Dispatcher {
    std::mutex mutex;  // guards every field
    // True for as long as StartServiceCtrlDispatcherA runs; a second dispatcher and any handler
    // registration outside it are refused.
    bool running = false;
    // Comes from the DispatcherConnect answer and is later sent with StatusOpen.
    std::string statusKey;
    LPHANDLER_FUNCTION_EX handler = nullptr;
    LPVOID context = nullptr;
    // Created by the first registration and kept; later registrations hand out the same handle,
    // and the end of dispatch does not clear it.
    SERVICE_STATUS_HANDLE statusHandle = nullptr;
};

Dispatcher& dispatcher()
{
    static Dispatcher instance;
    return instance;
}

// Runs the service's main function on a thread of its own, with the service name first among
// its arguments, as the platform's dispatcher does.
void startServiceMain(LPSERVICE_MAIN_FUNCTIONA serviceMain, std::vector<std::string> arguments)
{
    // The thread owns the argument strings, so the argv pointers into them stay valid while
    // serviceMain runs; the thread is detached and never joined.
    std::thread([serviceMain, arguments = std::move(arguments)]() mutable {
        std::vector<LPSTR> argv;
        for (std::string& argument : arguments)
            argv.push_back(argument.data());
        // The terminating null is not counted in the argc passed below.
        argv.push_back(nullptr);
        serviceMain(static_cast<DWORD>(arguments.size()), argv.data());
    }).detach();
}

// The device broadcast record of a device event: the interface class and its path as the name.
std::vector<DWORD> interfaceRecord(Reader in)
{
    GUID interfaceClass;
    in.raw(&interfaceClass, sizeof interfaceClass);
    const std::string path = in.str();
    // Example: a 40-character path needs the name's offset plus 41 bytes. The buffer is at least
    // the full structure, rounded up to whole DWORDs and zero-filled, and the DWORD vector also
    // keeps the record 4-byte aligned.
    const std::size_t size = offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name) + path.size() + 1;
    std::vector<DWORD> words((std::max(size, sizeof(DEV_BROADCAST_DEVICEINTERFACE_A)) + 3) / 4, 0);
    auto* record = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_A*>(words.data());
    // The record reports its exact size, not the rounded-up buffer.
    record->dbcc_size = static_cast<DWORD>(size);
    record->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    record->dbcc_classguid = interfaceClass;
    std::memcpy(record->dbcc_name, path.c_str(), path.size() + 1);
    return words;
}

// Hands every control to the handler, one at a time, until the service has stopped.
void dispatchControls(HostConnection& connection)
{
    // Each NextControl request carries the handler's result for the previous control; the first
    // request carries NO_ERROR.
    DWORD result = NO_ERROR;
    while (true) {
        std::string answer = serviceRequest(connection, Op::NextControl, Writer().u32(result).bytes, Deadline::forever());
        Reader in(answer);
        // A leading 0 means the service has stopped and dispatch ends.
        if (in.u32() == 0)
            return;
        const DWORD control = in.u32();
        const DWORD eventType = in.u32();
        const std::string eventData = in.str();
        std::vector<DWORD> record;
        // Only device events get a broadcast record; every other control passes null event data.
        if (control == SERVICE_CONTROL_DEVICEEVENT)
            record = interfaceRecord(Reader(eventData));
        // The handler is copied under the lock and called without it, so that it can itself call
        // functions that take the dispatcher's mutex.
        LPHANDLER_FUNCTION_EX handler;
        LPVOID context;
        {
            std::lock_guard lock(dispatcher().mutex);
            handler = dispatcher().handler;
            context = dispatcher().context;
        }
        // A control that arrives before any handler is registered is refused back to the host.
        result = handler ? handler(control, eventType, record.empty() ? nullptr : record.data(), context)
                         : ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    }
}

}  // namespace

BOOL WINAPI StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* lpServiceStartTable)
{
    return apiBool([&] {
        require(lpServiceStartTable != nullptr && lpServiceStartTable[0].lpServiceProc != nullptr,
                ERROR_INVALID_PARAMETER);
        {
            std::lock_guard lock(dispatcher().mutex);
            require(!dispatcher().running, ERROR_SERVICE_ALREADY_RUNNING);
            dispatcher().running = true;
        }
        // Clears running and the handler on every way out, including thrown errors, so that the
        // dispatcher can be started again.
        struct EndOfDispatch {
            ~EndOfDispatch()
            {
                std::lock_guard lock(dispatcher().mutex);
                dispatcher().running = false;
                dispatcher().handler = nullptr;
            }
        } endOfDispatch;
        const char* token = std::getenv("ORVEX_SERVICE_START");
        std::shared_ptr<HostConnection> connection;
        std::string answer;
        // A missing token, an absent host and a refused token all become
        // ERROR_FAILED_SERVICE_CONTROLLER_CONNECT.
        try {
            require(token != nullptr, ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
            connection = connectToServiceManager();
            answer = serviceRequest(*connection, Op::DispatcherConnect, Writer().str(token).bytes);
        } catch (const Win32Error&) {
            throw Win32Error(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
        }
        Reader in(answer);
        // Answer layout: the service name, a u32 count, that many arguments, then the status key.
        std::vector<std::string> arguments{in.str()};
        for (uint32_t count = in.u32(), i = 0; i < count; ++i)
            arguments.push_back(in.str());
        {
            std::lock_guard lock(dispatcher().mutex);
            // The key is stored before the service's main function starts, so the main function's
            // handler registration can already read it.
            dispatcher().statusKey = in.str();
        }
        // Own-process services: the one entry runs whatever name it gives, as on the platform.
        startServiceMain(lpServiceStartTable[0].lpServiceProc, std::move(arguments));
        // Blocks here until the host reports that the service has stopped.
        dispatchControls(*connection);
    });
}

SERVICE_STATUS_HANDLE WINAPI RegisterServiceCtrlHandlerExA(LPCSTR lpServiceName, LPHANDLER_FUNCTION_EX lpHandlerProc,
                                                           LPVOID lpContext)
{
    // An own-process service has one name: the one it runs under.
    (void)lpServiceName;
    return apiCall<SERVICE_STATUS_HANDLE>(nullptr, [&] {
        require(lpHandlerProc != nullptr, ERROR_INVALID_PARAMETER);
        Dispatcher& d = dispatcher();
        std::lock_guard lock(d.mutex);
        require(d.running, ERROR_SERVICE_NOT_IN_EXE);
        // The mutex stays held across the StatusOpen request, so a control waiting to read the
        // handler waits until registration has finished.
        if (!d.statusHandle) {
            std::shared_ptr<HostConnection> connection = connectToServiceManager();
            serviceRequest(*connection, Op::StatusOpen, Writer().str(d.statusKey).bytes);
            d.statusHandle = reinterpret_cast<SERVICE_STATUS_HANDLE>(
                HandleTable::instance().add(std::make_shared<ServiceStatusObject>(connection)));
        }
        // A later registration replaces the handler and context, and the next control goes to the
        // new one.
        d.handler = lpHandlerProc;
        d.context = lpContext;
        SetLastError(ERROR_SUCCESS);
        return d.statusHandle;
    });
}

BOOL WINAPI SetServiceStatus(SERVICE_STATUS_HANDLE hServiceStatus, LPSERVICE_STATUS lpServiceStatus)
{
    return apiBool([&] {
        auto status = HandleTable::instance().find<ServiceStatusObject>(hServiceStatus);
        require(lpServiceStatus != nullptr, ERROR_INVALID_PARAMETER);
        const SERVICE_STATUS& s = *lpServiceStatus;
        // The seven fields go in SERVICE_STATUS order, the same order in which readStatus in the
        // manager calls reads them.
        serviceRequest(*status->connection, Op::SetStatus,
                       Writer()
                           .u32(s.dwServiceType)
                           .u32(s.dwCurrentState)
                           .u32(s.dwControlsAccepted)
                           .u32(s.dwWin32ExitCode)
                           .u32(s.dwServiceSpecificExitCode)
                           .u32(s.dwCheckPoint)
                           .u32(s.dwWaitHint)
                           .bytes);
    });
}

HDEVNOTIFY WINAPI RegisterDeviceNotificationA(HANDLE hRecipient, LPVOID NotificationFilter, DWORD Flags)
{
    return apiCall<HDEVNOTIFY>(nullptr, [&] {
        // Only a service's status handle can receive notifications, and only through a
        // device-interface filter.
        require(Flags == DEVICE_NOTIFY_SERVICE_HANDLE && NotificationFilter != nullptr, ERROR_INVALID_PARAMETER);
        auto status = HandleTable::instance().find<ServiceStatusObject>(hRecipient);
        const auto* filter = static_cast<const DEV_BROADCAST_DEVICEINTERFACE_A*>(NotificationFilter);
        require(filter->dbcc_size >= sizeof(DEV_BROADCAST_DEVICEINTERFACE_A) &&
                    filter->dbcc_devicetype == DBT_DEVTYP_DEVICEINTERFACE,
                ERROR_INVALID_DATA);
        // Only the interface class is sent; the filter's name is not used.
        serviceRequest(*status->connection, Op::NotifyInterfaces,
                       Writer().raw(&filter->dbcc_classguid, sizeof(GUID)).bytes);
        HDEVNOTIFY handle = HandleTable::instance().add(std::make_shared<DeviceNotificationObject>());
        SetLastError(ERROR_SUCCESS);
        return handle;
    });
}

/*
 * Reads the service name from data/config.xml next to the executable, then carries out the one
 * verb found on the command line: install, stop, start or remove the service through the service
 * control manager, or hand the process to the dispatcher. As the service, ServiceMain registers
 * the control handler and device-interface notifications, runs a first scan and reports RUNNING.
 * From then on, ServiceControlHandler changes the reported state on stop, shutdown, pause and
 * continue, and scans again on every device arrival. Both hold serviceMutex for their whole
 * length, so scans never overlap and serviceStatus is only changed under the lock. Failures go
 * through ReportFailure, which hands the text and the last error to Log.
 */
#include "ServiceShell.h"

#include "CommandLine.h"
#include "FirmwareScan.h"
#include "ServiceConfig.h"
#include "XmlReader.h"

#include <dbt.h>

#include <mutex>
#include <optional>

namespace fwloadsvc {

// Stays empty when config.xml cannot be read, and the verb still runs under the empty name.
std::string serviceName;
SERVICE_STATUS serviceStatus;
SERVICE_STATUS_HANDLE serviceStatusHandle;

namespace {

// The first scan runs on the service main function's thread while the control handler, already
// registered, may be called on the dispatcher's: held by both for their whole length, it keeps
// scans apart and guards serviceStatus.
std::mutex serviceMutex;

const char defaultServiceName[] = "Drelmo QOR8 Usb Device Service";

// One service-manager handle, closed on every way out of the verb that holds it.
class ScHandle {
public:
    explicit ScHandle(SC_HANDLE handle = nullptr) : handle(handle) {}
    ~ScHandle() { reset(nullptr); }
    ScHandle(const ScHandle&) = delete;
    ScHandle& operator=(const ScHandle&) = delete;

    // Closes the handle held so far before taking the new one, so one ScHandle can be refilled
    // without leaking.
    void reset(SC_HANDLE newHandle)
    {
        if (handle != nullptr)
            CloseServiceHandle(handle);
        handle = newHandle;
    }
    SC_HANDLE get() const { return handle; }
    explicit operator bool() const { return handle != nullptr; }

private:
    SC_HANDLE handle;
};

// Steps shared by stop, start and remove; false (and reported) when either handle is missing.
bool OpenInstalledService(ScHandle& manager, ScHandle& service)
{
    manager.reset(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager) {
        ReportFailure("OpenSCManager failed");
        return false;
    }
    service.reset(OpenServiceA(manager.get(), serviceName.c_str(), SERVICE_ALL_ACCESS));
    if (!service) {
        ReportFailure("OpenService failed");
        return false;
    }
    return true;
}

// Checkpoint and wait hint are cleared on every change, so no state set here announces progress
// steps.
void SetState(DWORD state)
{
    serviceStatus.dwCurrentState = state;
    serviceStatus.dwCheckPoint = 0;
    serviceStatus.dwWaitHint = 0;
}

void ReportStatus()
{
    if (!SetServiceStatus(serviceStatusHandle, &serviceStatus))
        ReportFailure("SetServiceStatus failed");
}

// Arrivals of this interface class come back to ServiceControlHandler as
// SERVICE_CONTROL_DEVICEEVENT, because the filter is registered on the service status handle; the
// returned notification handle is not kept.
void RegisterInterfaceNotification(const GUID& interfaceClass)
{
    DEV_BROADCAST_DEVICEINTERFACE_A filter{};
    filter.dbcc_size = sizeof(filter);
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = interfaceClass;
    RegisterDeviceNotificationA(serviceStatusHandle, &filter, DEVICE_NOTIFY_SERVICE_HANDLE);
}

const GUID usbDeviceInterface = {0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};
const GUID hidInterface = {0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};

// The text with the calling thread's last error.
std::string FailureText(const std::string& text)
{
    // Read first, before building the string, so later calls cannot overwrite the error being
    // reported.
    const DWORD error = GetLastError();
    return text + ", error code = " + std::to_string(error);
}

}  // namespace

std::string LoadServiceName(const std::string& folder)
{
    // A config.xml whose root element has no name attribute yields defaultServiceName.
    return LoadXmlFile(folder + "/data/config.xml")->Attribute("name", defaultServiceName);
}

void ReportFailure(const std::string& text)
{
    Log(FailureText(text));
}

void InstallService()
{
    ScHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
    if (!manager) {
        ReportFailure("OpenSCManager failed");
        return;
    }
    // The quotes keep a path containing spaces together as one program path.
    const std::string programPath = "\"" + ModulePath() + "\"";
    ScHandle service(CreateServiceA(manager.get(), serviceName.c_str(), serviceName.c_str(),
                                    SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                    SERVICE_ERROR_IGNORE, programPath.c_str(), nullptr, nullptr,
                                    nullptr, nullptr, nullptr));
    if (service)
        Log("Service " + serviceName + " installed.");
    else
        ReportFailure("Failed to create service " + serviceName);
}

void StopInstalledService()
{
    // Both start empty. They are destroyed in reverse order of declaration, so the service handle
    // closes before the manager handle.
    ScHandle manager, service;
    if (!OpenInstalledService(manager, service))
        return;
    SERVICE_STATUS status;
    if (!ControlService(service.get(), SERVICE_CONTROL_STOP, &status))
        ReportFailure("ControlService failed");
}

void StartInstalledService()
{
    ScHandle manager, service;
    if (!OpenInstalledService(manager, service))
        return;
    if (!StartServiceA(service.get(), 0, nullptr))
        ReportFailure("StartService failed");
}

void RemoveService()
{
    ScHandle manager, service;
    if (!OpenInstalledService(manager, service))
        return;
    // Only the service entry goes here; WinMain deletes the log afterwards.
    if (DeleteService(service.get()))
        Log("Service " + serviceName + " removed.");
    else
        ReportFailure("Failed to delete service");
}

void RunAsService()
{
    // The table must end with a null entry. The dispatcher call blocks until the service stops,
    // and it fails when the process was not started by the service control manager.
    const SERVICE_TABLE_ENTRYA table[] = {
        {serviceName.data(), ServiceMain},
        {nullptr, nullptr},
    };
    if (!StartServiceCtrlDispatcherA(table))
        ReportFailure("StartServiceCtrlDispatcher failed");
}

void WINAPI ServiceMain(DWORD, LPSTR*)
{
    // Held until RUNNING is reported, so any control or arrival waits until the first scan is
    // done.
    std::lock_guard lock(serviceMutex);
    serviceStatus = SERVICE_STATUS{};
    serviceStatus.dwServiceType = SERVICE_WIN32;
    // Pause and continue are accepted, but they only change the reported state.
    serviceStatus.dwControlsAccepted =
        SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE | SERVICE_ACCEPT_SHUTDOWN;
    // Not reported: the first status the manager receives is the RUNNING sent at the end.
    SetState(SERVICE_START_PENDING);

    serviceStatusHandle = RegisterServiceCtrlHandlerExA(serviceName.c_str(), ServiceControlHandler, nullptr);
    // Logged after the first scan, which switches the log on.
    std::optional<std::string> registrationFailure;
    if (serviceStatusHandle == nullptr)
        registrationFailure = FailureText("RegisterServiceCtrlHandler failed");

    // Registered before the first scan lists the boards, so that a board arriving meanwhile is
    // scanned right after it instead of waiting for the next arrival.
    RegisterInterfaceNotification(usbDeviceInterface);
    RegisterInterfaceNotification(hidInterface);

    // The first scan serves the boards attached before the service started.
    RunScan();
    if (registrationFailure)
        Log(*registrationFailure);

    SetState(SERVICE_RUNNING);
    ReportStatus();
}

DWORD WINAPI ServiceControlHandler(DWORD control, DWORD eventType, LPVOID, LPVOID)
{
    std::lock_guard lock(serviceMutex);
    switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
        // A zero exit code goes with STOPPED, so the manager sees a normal stop.
        serviceStatus.dwWin32ExitCode = 0;
        SetState(SERVICE_STOPPED);
        break;
    case SERVICE_CONTROL_PAUSE:
        SetState(SERVICE_PAUSED);
        break;
    case SERVICE_CONTROL_CONTINUE:
        SetState(SERVICE_RUNNING);
        break;
    // Removals and other device events fall through to the status report without a scan.
    case SERVICE_CONTROL_DEVICEEVENT:
        // Arrivals are scanned in every state, PAUSED included.
        if (eventType == DBT_DEVICEARRIVAL)
            RunScan();
        break;
    default:
        break;
    }
    // Sent for every control, unknown ones included, which re-sends the current state unchanged.
    ReportStatus();
    return NO_ERROR;
}

}  // namespace fwloadsvc

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR commandLine, int)
{
    using namespace fwloadsvc;
    const std::string line(commandLine);
    try {
        // A missing or unreadable config.xml does not stop the verb; only the message is passed to
        // Log.
        serviceName = LoadServiceName(ExecutableFolder());
    } catch (const std::exception& e) {
        Log(std::string("Loading service name failed: ") + e.what());
    }

    switch (VerbOf(line)) {
    case Verb::Install:
        InstallService();
        break;
    case Verb::Stop:
        StopInstalledService();
        break;
    case Verb::Start:
        StartInstalledService();
        break;
    case Verb::Remove:
        RemoveService();
        // Runs even when the removal failed, using the executable's folder rather than a loaded
        // configuration.
        DeleteLogFile(ExecutableFolder());
        break;
    case Verb::RunAsService:
        RunAsService();
        break;
    }
    return 0;
}

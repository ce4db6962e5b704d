// The service control manager's calls, carried to the simulated host. A manager handle is one
// connection; the service handles opened through it share that connection, which ends with the
// last of them.
#include "ServiceConnection.h"

#include <cstring>
#include <strings.h>

using namespace winplatform;
using simhost::wire::Op;
using simhost::wire::Reader;
using simhost::wire::Writer;

namespace {

// The host waits this long for a started program and for a handler; the caller a little longer.
constexpr std::chrono::milliseconds managerAnswerWait{30000 + 5000};

// The common base lets CloseServiceHandle take out either kind of handle. Every handle holds the
// shared connection, and the connection ends when the last of them is closed.
class ServiceControlObject : public HandleObject {
public:
    explicit ServiceControlObject(std::shared_ptr<HostConnection> connection) : connection(std::move(connection)) {}
    // A manager handle has nothing to release on the host; dropping its share of the connection is
    // enough.
    virtual void close() {}

    const std::shared_ptr<HostConnection> connection;
};

class ManagerObject : public ServiceControlObject {
public:
    using ServiceControlObject::ServiceControlObject;
};

class ServiceObject : public ServiceControlObject {
public:
    ServiceObject(std::shared_ptr<HostConnection> connection, uint32_t id)
        : ServiceControlObject(std::move(connection)), id(id)
    {
    }
    // Errors are swallowed, so closing a service handle succeeds even when the host is gone.
    void close() override
    {
        try {
            serviceExchange(*connection, Op::CloseService, Writer().u32(id).bytes);
        } catch (const Win32Error&) {
            // A host that went away has let go of the handle already.
        }
    }

    // Prefixes the service id to the fields; QueryStatus and DeleteService send the id alone.
    std::string request(Op op, Writer fields = {}, Deadline deadline = Deadline::after(defaultAnswerWait)) const
    {
        return serviceRequest(*connection, op, Writer().u32(id).bytes + fields.bytes, deadline);
    }

    const uint32_t id;
};

SC_HANDLE addHandle(std::shared_ptr<ServiceControlObject> object)
{
    return reinterpret_cast<SC_HANDLE>(HandleTable::instance().add(std::move(object)));
}

bool isEmpty(LPCSTR text)
{
    return text == nullptr || *text == '\0';
}

// Reads seven u32 values in SERVICE_STATUS field order.
void readStatus(Reader in, LPSERVICE_STATUS status)
{
    for (DWORD* field : {&status->dwServiceType, &status->dwCurrentState, &status->dwControlsAccepted,
                         &status->dwWin32ExitCode, &status->dwServiceSpecificExitCode, &status->dwCheckPoint,
                         &status->dwWaitHint})
        *field = in.u32();
}

// An opened or created service's answer starts with its u32 id, and the new handle shares the
// manager's connection.
SC_HANDLE openedService(const ManagerObject& manager, const std::string& answer)
{
    return addHandle(std::make_shared<ServiceObject>(manager.connection, Reader(answer).u32()));
}

}  // namespace

SC_HANDLE WINAPI OpenSCManagerA(LPCSTR lpMachineName, LPCSTR lpDatabaseName, DWORD dwDesiredAccess)
{
    return apiCall<SC_HANDLE>(nullptr, [&] {
        // No other machine is reachable from here.
        require(isEmpty(lpMachineName), RPC_S_SERVER_UNAVAILABLE);
        // The database name is compared case-insensitively, and a null name means the same
        // database.
        require(lpDatabaseName == nullptr || ::strcasecmp(lpDatabaseName, "ServicesActive") == 0,
                ERROR_DATABASE_DOES_NOT_EXIST);
        std::shared_ptr<HostConnection> connection = connectToServiceManager();
        // The requested access goes to the host, and a refusal is thrown before any handle is
        // made.
        serviceRequest(*connection, Op::ScmOpen, Writer().u32(dwDesiredAccess).bytes);
        SC_HANDLE handle = addHandle(std::make_shared<ManagerObject>(connection));
        SetLastError(ERROR_SUCCESS);
        return handle;
    });
}

SC_HANDLE WINAPI CreateServiceA(SC_HANDLE hSCManager, LPCSTR lpServiceName, LPCSTR lpDisplayName,
                                DWORD dwDesiredAccess, DWORD dwServiceType, DWORD dwStartType,
                                DWORD dwErrorControl, LPCSTR lpBinaryPathName, LPCSTR lpLoadOrderGroup,
                                LPDWORD lpdwTagId, LPCSTR lpDependencies, LPCSTR lpServiceStartName,
                                LPCSTR lpPassword)
{
    return apiCall<SC_HANDLE>(nullptr, [&] {
        auto manager = HandleTable::instance().find<ManagerObject>(hSCManager);
        require(lpServiceName != nullptr, ERROR_INVALID_NAME);
        // Services here run in the host's own account, alone and without tags.
        const bool ownAccount = isEmpty(lpServiceStartName) || ::strcasecmp(lpServiceStartName, "LocalSystem") == 0;
        require(lpBinaryPathName != nullptr && isEmpty(lpLoadOrderGroup) && lpdwTagId == nullptr &&
                    isEmpty(lpDependencies) && ownAccount && isEmpty(lpPassword),
                ERROR_INVALID_PARAMETER);
        Writer fields;
        // A null display name is sent as an empty string.
        fields.str(lpServiceName).str(lpDisplayName ? lpDisplayName : "").u32(dwDesiredAccess).u32(dwServiceType);
        fields.u32(dwStartType).u32(dwErrorControl).str(lpBinaryPathName);
        SC_HANDLE handle = openedService(*manager, serviceRequest(*manager->connection, Op::CreateService, fields.bytes));
        SetLastError(ERROR_SUCCESS);
        return handle;
    });
}

SC_HANDLE WINAPI OpenServiceA(SC_HANDLE hSCManager, LPCSTR lpServiceName, DWORD dwDesiredAccess)
{
    return apiCall<SC_HANDLE>(nullptr, [&] {
        auto manager = HandleTable::instance().find<ManagerObject>(hSCManager);
        require(lpServiceName != nullptr, ERROR_INVALID_NAME);
        SC_HANDLE handle = openedService(
            *manager,
            serviceRequest(*manager->connection, Op::OpenService, Writer().str(lpServiceName).u32(dwDesiredAccess).bytes));
        SetLastError(ERROR_SUCCESS);
        return handle;
    });
}

BOOL WINAPI StartServiceA(SC_HANDLE hService, DWORD dwNumServiceArgs, LPCSTR* lpServiceArgVectors)
{
    return apiBool([&] {
        auto service = HandleTable::instance().find<ServiceObject>(hService);
        // A null vector is accepted only when there are no arguments.
        require(dwNumServiceArgs == 0 || lpServiceArgVectors != nullptr, ERROR_INVALID_PARAMETER);
        Writer fields;
        fields.u32(dwNumServiceArgs);
        for (DWORD i = 0; i < dwNumServiceArgs; ++i) {
            require(lpServiceArgVectors[i] != nullptr, ERROR_INVALID_PARAMETER);
            fields.str(lpServiceArgVectors[i]);
        }
        // This waits longer than the default, because the host may wait up to 30 s for the started
        // program.
        service->request(Op::StartService, std::move(fields), Deadline::after(managerAnswerWait));
    });
}

BOOL WINAPI ControlService(SC_HANDLE hService, DWORD dwControl, LPSERVICE_STATUS lpServiceStatus)
{
    return apiBool([&] {
        auto service = HandleTable::instance().find<ServiceObject>(hService);
        require(lpServiceStatus != nullptr, ERROR_INVALID_PARAMETER);
        // Uses exchange rather than request so that the payload is still seen when the answer's
        // code is a failure.
        HostConnection::Answer answer =
            serviceExchange(*service->connection, Op::ControlService, Writer().u32(service->id).u32(dwControl).bytes,
                            Deadline::after(managerAnswerWait));
        // Some refusals report the status too.
        if (!answer.payload.empty())
            readStatus(Reader(answer.payload), lpServiceStatus);
        // The status has already been written out, so a refusal that reports one still fills the
        // caller's structure.
        require(answer.code == ERROR_SUCCESS, answer.code);
    });
}

BOOL WINAPI QueryServiceStatus(SC_HANDLE hService, LPSERVICE_STATUS lpServiceStatus)
{
    return apiBool([&] {
        auto service = HandleTable::instance().find<ServiceObject>(hService);
        require(lpServiceStatus != nullptr, ERROR_INVALID_PARAMETER);
        readStatus(Reader(service->request(Op::QueryStatus)), lpServiceStatus);
    });
}

BOOL WINAPI DeleteService(SC_HANDLE hService)
{
    // Deleting does not close the handle; it must still be closed with CloseServiceHandle.
    return apiBool([&] { HandleTable::instance().find<ServiceObject>(hService)->request(Op::DeleteService); });
}

BOOL WINAPI CloseServiceHandle(SC_HANDLE hSCObject)
{
    // The handle is taken out of the table before close runs, so a service handle asks the host to
    // release its id only once.
    return apiBool([&] { HandleTable::instance().remove<ServiceControlObject>(hSCObject)->close(); });
}

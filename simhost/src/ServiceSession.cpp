/*
 * Serves one client connection's service requests: the first request fixes what the connection is
 * (a manager client, a service's dispatcher or its status connection), and later requests are
 * accepted only if they suit that kind. Each request reads its arguments from the wire reader,
 * calls into the ServiceManager and answers with code 0 and any payload. A ServiceError becomes
 * its Win32 code plus, where it carries one, the service's status. When the session ends, it
 * closes the service handles it still holds and, for a dispatcher, tells the manager the
 * dispatcher is gone.
 */
#include "ServiceSession.h"

namespace simhost {

namespace {

using wire::Op;
using Answer = ServiceSession::Answer;

// Writes the seven fields in the same order that takeStatus reads them back.
wire::Writer& putStatus(wire::Writer& out, const ServiceStatus& s)
{
    return out.u32(s.type).u32(s.state).u32(s.controlsAccepted).u32(s.win32ExitCode).u32(s.specificExitCode)
        .u32(s.checkPoint).u32(s.waitHint);
}

ServiceStatus takeStatus(wire::Reader& in)
{
    ServiceStatus s;
    for (uint32_t* field : {&s.type, &s.state, &s.controlsAccepted, &s.win32ExitCode, &s.specificExitCode,
                            &s.checkPoint, &s.waitHint})
        *field = in.u32();
    return s;
}

// Code 0 is success; the payload is whatever the writer collected, or nothing.
Answer answer(wire::Writer out = {})
{
    return {0, std::move(out.bytes)};
}

}  // namespace

ServiceSession::ServiceSession(ServiceManager& manager, bool privileged, Cancelled cancelled)
    : manager(manager), privileged(privileged), cancelled(std::move(cancelled))
{
}

// Closing here lets the manager's open-handle counts drop even when the client never sent
// CloseService.
ServiceSession::~ServiceSession()
{
    for (const auto& [id, handle] : serviceHandles)
        manager.closeService(handle);
    if (kind == Kind::Dispatcher && instance)
        manager.dispatcherGone(*instance);
}

bool ServiceSession::isServiceOp(Op op)
{
    // Relies on the Op enumerators being ordered so that each group forms one contiguous range.
    return (op >= Op::ScmOpen && op <= Op::CloseService) || (op >= Op::DispatcherConnect && op <= Op::NotifyInterfaces);
}

const ServiceHandle& ServiceSession::handleOf(uint32_t id) const
{
    auto found = serviceHandles.find(id);
    if (found == serviceHandles.end())
        throw ServiceError(win32::errorInvalidHandle);
    return found->second;
}

Answer ServiceSession::handle(Op op, wire::Reader& in)
{
    try {
        // An unset session takes only one of the three connect requests; once the kind is set,
        // another connect request falls through to ERROR_INVALID_PARAMETER.
        if (kind == Kind::Unset) {
            if (op == Op::ScmOpen) {
                managerAccess = manager.openManager(in.u32(), privileged);
                kind = Kind::Manager;
                return answer();
            }
            if (op == Op::DispatcherConnect) {
                ServiceManager::Dispatch dispatch = manager.connectDispatcher(in.str());
                instance = dispatch.instance;
                kind = Kind::Dispatcher;
                wire::Writer out;
                out.str(dispatch.serviceName).u32(static_cast<uint32_t>(dispatch.arguments.size()));
                for (const std::string& argument : dispatch.arguments)
                    out.str(argument);
                // Reply layout: service name, argument count, each argument, then the status key.
                return answer(std::move(out.str(dispatch.statusKey)));
            }
            if (op == Op::StatusOpen) {
                instance = manager.openStatus(in.str());
                kind = Kind::Status;
                return answer();
            }
        } else if (kind == Kind::Manager && op >= Op::CreateService && op <= Op::CloseService) {
            return managerCall(op, in);
        } else if (kind == Kind::Dispatcher && op == Op::NextControl) {
            std::optional<ServiceControl> control = manager.nextControl(*instance, in.u32(), cancelled);
            wire::Writer out;
            // A leading 0 means the service has stopped and no control follows; 1 is followed by
            // the control, its event type and its data.
            out.u32(control ? 1 : 0);
            if (control)
                out.u32(control->control).u32(control->eventType).str(control->eventData);
            return answer(std::move(out));
        } else if (kind == Kind::Status && op == Op::SetStatus) {
            manager.setStatus(*instance, takeStatus(in));
            return answer();
        } else if (kind == Kind::Status && op == Op::NotifyInterfaces) {
            win32::Guid interfaceClass;
            in.raw(interfaceClass.data(), interfaceClass.size());
            manager.notifyInterfaces(*instance, interfaceClass);
            return answer();
        }
        // The op does not fit this session's kind.
        return {win32::errorInvalidParameter, {}};
    } catch (const ServiceError& e) {
        wire::Writer out;
        // The payload stays empty unless the error carries a status.
        if (e.status)
            putStatus(out, *e.status);
        return {e.code, std::move(out.bytes)};
    }
}

Answer ServiceSession::managerCall(Op op, wire::Reader& in)
{
    switch (op) {
    case Op::CreateService: {
        ServiceConfig config;
        config.name = in.str();
        config.displayName = in.str();
        const uint32_t access = in.u32();
        config.type = in.u32();
        config.startType = in.u32();
        config.errorControl = in.u32();
        config.binaryPath = in.str();
        // The id is stored and returned before it is incremented, so each handle in a session gets
        // its own id.
        serviceHandles[nextHandleId] = manager.createService(config, managerAccess, access);
        return answer(std::move(wire::Writer().u32(nextHandleId++)));
    }
    case Op::OpenService: {
        const std::string name = in.str();
        const uint32_t access = in.u32();
        serviceHandles[nextHandleId] = manager.openService(name, access, privileged);
        return answer(std::move(wire::Writer().u32(nextHandleId++)));
    }
    case Op::StartService: {
        // An unknown id throws ERROR_INVALID_HANDLE before any argument is read.
        const ServiceHandle& handle = handleOf(in.u32());
        const uint32_t count = in.u32();
        std::vector<std::string> arguments;  // as many as the payload holds: never reserved ahead
        for (uint32_t i = 0; i < count; ++i)
            arguments.push_back(in.str());
        manager.startService(handle, arguments, cancelled);
        return answer();
    }
    case Op::ControlService: {
        const ServiceHandle& handle = handleOf(in.u32());
        wire::Writer out;
        // The payload holds the handle id first, then the control code.
        return answer(std::move(putStatus(out, manager.controlService(handle, in.u32(), cancelled))));
    }
    case Op::QueryStatus: {
        wire::Writer out;
        return answer(std::move(putStatus(out, manager.queryStatus(handleOf(in.u32())))));
    }
    case Op::DeleteService:
        manager.deleteService(handleOf(in.u32()));
        return answer();
    // handle() sends only CreateService through CloseService here, so every op left over is
    // CloseService.
    default: {  // CloseService
        const uint32_t id = in.u32();
        // The copy is needed: erase would destroy the map entry that handleOf's reference points
        // at.
        ServiceHandle handle = handleOf(id);
        serviceHandles.erase(id);
        manager.closeService(handle);
        return answer();
    }
    }
}

}  // namespace simhost

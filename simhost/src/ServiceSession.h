// One connection's side of the service manager. Its first request decides what it is: a manager
// handle with the service handles opened through it (ScmOpen), a service program's dispatcher
// (DispatcherConnect) or its status connection (StatusOpen).
#pragma once

#include "ServiceManager.h"
#include "Wire.h"

#include <map>
#include <memory>
#include <string>

namespace simhost {

class ServiceSession {
public:
    // privileged: the peer is root or the host's own user.
    ServiceSession(ServiceManager& manager, bool privileged, Cancelled cancelled);
    ~ServiceSession();  // closes the handles; a dispatcher's end stops its service
    ServiceSession(const ServiceSession&) = delete;
    ServiceSession& operator=(const ServiceSession&) = delete;

    static bool isServiceOp(wire::Op op);
    // True once a first request has made the connection one of the three kinds.
    bool opened() const { return kind != Kind::Unset; }

    struct Answer {
        uint32_t code = 0;
        std::string payload;
    };
    // Throws std::out_of_range for a malformed request.
    Answer handle(wire::Op op, wire::Reader& in);

private:
    enum class Kind { Unset, Manager, Dispatcher, Status };

    Answer managerCall(wire::Op op, wire::Reader& in);
    const ServiceHandle& handleOf(uint32_t id) const;

    ServiceManager& manager;
    const bool privileged;
    const Cancelled cancelled;
    Kind kind = Kind::Unset;

    // manager handle
    uint32_t managerAccess = 0;
    std::map<uint32_t, ServiceHandle> serviceHandles;
    uint32_t nextHandleId = 1;

    // dispatcher or status connection
    std::shared_ptr<ServiceManager::Instance> instance;
};

}  // namespace simhost

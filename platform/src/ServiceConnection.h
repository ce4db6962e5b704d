// Connections to the simulated host's service manager. The host's absence is the platform's
// unavailable server; a peer that may not reach the host's socket is denied access.
#pragma once

#include "HandleTable.h"
#include "HostConnection.h"

namespace winplatform {

inline std::shared_ptr<HostConnection> connectToServiceManager()
{
    std::shared_ptr<HostConnection> connection = HostConnection::connect();
    require(connection != nullptr, RPC_S_SERVER_UNAVAILABLE);
    return connection;
}

// One request; a host that went away is an unavailable server. The answer's code is the caller's
// to judge.
inline HostConnection::Answer serviceExchange(HostConnection& connection, simhost::wire::Op op,
                                              const std::string& fields,
                                              Deadline deadline = Deadline::after(defaultAnswerWait))
{
    try {
        return connection.exchange(op, fields, nullptr, 0, deadline);
    } catch (const Win32Error& e) {
        throw Win32Error(e.code() == ERROR_DEVICE_NOT_CONNECTED ? RPC_S_SERVER_UNAVAILABLE : e.code());
    }
}

inline std::string serviceRequest(HostConnection& connection, simhost::wire::Op op, const std::string& fields,
                                  Deadline deadline = Deadline::after(defaultAnswerWait))
{
    HostConnection::Answer answer = serviceExchange(connection, op, fields, deadline);
    require(answer.code == ERROR_SUCCESS, answer.code);
    return std::move(answer.payload);
}

}  // namespace winplatform

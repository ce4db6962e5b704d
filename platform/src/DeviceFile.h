// An opened device file: owns the connection on which the host holds the board for us.
#pragma once

#include "HandleTable.h"
#include "HostConnection.h"

#include <map>

namespace winplatform {

class DeviceFile : public HandleObject {
public:
    explicit DeviceFile(std::unique_ptr<HostConnection> connection)
        : connection(std::move(connection))
    {
    }

    // The connection; ERROR_INVALID_HANDLE once the file is closed, since its WinUSB handles
    // outlive it in the table.
    HostConnection& host() const
    {
        require(!closed, ERROR_INVALID_HANDLE);
        return *connection;
    }

    void close() noexcept
    {
        closed = true;
        connection->close();
    }

    // How long a transfer on `pipeId` may wait for its answer: the pipe's timeout as set through
    // this file plus grace, forever while it is 0 (the default).
    Deadline pipeDeadline(UCHAR pipeId) const
    {
        std::lock_guard<std::mutex> lock(timeoutMutex);
        auto it = pipeTimeouts.find(pipeId);
        if (it == pipeTimeouts.end() || it->second == 0)
            return Deadline::forever();
        return Deadline::after(std::chrono::milliseconds(it->second) + answerGrace);
    }

    void rememberPipeTimeout(UCHAR pipeId, ULONG milliseconds)
    {
        std::lock_guard<std::mutex> lock(timeoutMutex);
        pipeTimeouts[pipeId] = milliseconds;
    }

private:
    std::unique_ptr<HostConnection> connection;
    std::atomic<bool> closed{false};
    mutable std::mutex timeoutMutex;  // guards pipeTimeouts
    std::map<UCHAR, ULONG> pipeTimeouts;
};

}  // namespace winplatform

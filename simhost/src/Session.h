// One client connection's side of the wire protocol. Its first request decides what it is: a
// device information set (ClassDevs), a device file (OpenDevice), a control session (Control) or
// one of the service manager's connections (ServiceSession).
// Transport-free, so the server owns the socket and this class owns the meaning.
#pragma once

#include "Host.h"
#include "ServiceSession.h"

#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

namespace simhost {

class Session {
public:
    using ControlRunner = std::function<std::string(const std::string& line, bool& stopServer)>;

    // cancelled: true once the client went away or the server stops (ends waiting reads).
    // privileged: the peer is root or the host's own user.
    Session(Host& host, ServiceManager& services, bool privileged, std::function<bool()> cancelled,
            ControlRunner control);
    ~Session();  // releases a claimed board and drops what its transfers left in the pipes
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    struct Reply {
        uint32_t code = 0;
        std::string payload;
        Spans bulk;  // sent after payload (ReadPipe data, straight from the board's memory)
        bool closeConnection = false;
        bool stopServer = false;  // after this reply is out
    };
    Reply handle(uint32_t op, const char* payload, std::size_t size);

private:
    enum class Kind { Unset, DeviceSet, DeviceFile, DeviceApi, Control, Service };

    struct PipePolicies {
        std::map<uint32_t, uint8_t> flags;  // the one-byte policies
        uint32_t timeoutMs = 0;
    };

    Reply dispatch(wire::Op op, wire::Reader& in);
    Reply deviceSet(wire::Op op, wire::Reader& in);
    Reply deviceFile(wire::Op op, wire::Reader& in);
    Reply openDevice(wire::Reader& in);
    Reply deviceApi(wire::Op op, wire::Reader& in);
    Reply pipeCall(wire::Op op, wire::Reader& in, CallInfo& call);
    Reply writePipe(const PipeSettings& pipe, wire::Reader& in);
    Reply readPipe(const PipeSettings& pipe, wire::Reader& in);
    Reply setPolicy(const PipeSettings& pipe, uint32_t policy, const std::string& value);
    Reply getPolicy(const PipeSettings& pipe, uint32_t policy, uint32_t capacity);
    Reply controlTransfer(wire::Reader& in, std::optional<uint32_t> shortAnswer);
    Reply faultReply(const FaultAction& action, const CallInfo& call);
    const SnapshotEntry* byDevInst(uint32_t devInst) const;
    void pace(std::size_t bytes);
    uint8_t policyFlag(uint8_t pipe, uint32_t policy);

    Host& host;
    std::function<bool()> cancelled;
    ControlRunner control;
    const bool privileged;  // root or the host's own user: may change the machine
    const uint64_t connectionId;
    Kind kind = Kind::Unset;

    // device information set
    std::vector<SnapshotEntry> snapshot;
    win32::Guid snapshotClass{};
    uint32_t devInstBase = 0;

    // device file
    std::shared_ptr<Board> board;
    bool initialized = false;
    std::map<uint8_t, PipePolicies> policies;

    // older device API
    std::string deviceApiPath;  // the board opened, empty until then

    ServiceSession services;
};

}  // namespace simhost

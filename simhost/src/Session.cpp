// Errors chosen where the host has a choice, following what Windows reports in the same case:
//   a request that does not fit the connection's kind, an unknown Op, malformed fields,
//   an unknown devInst, a pipe id the board lacks, a pipe of the wrong direction, an unknown or
//   read-only policy, a policy value of the wrong length, RAW_IO size violations
//                                                        -> ERROR_INVALID_PARAMETER (87)
//   device calls before WinUsbInitialize or after WinUsbFree  -> ERROR_INVALID_HANDLE (6)
//   GetPipePolicy into a buffer smaller than the value    -> ERROR_INSUFFICIENT_BUFFER (122)
//   alternate setting other than 0, index past the end    -> ERROR_NO_MORE_ITEMS (259)
//   a stalled control request                             -> ERROR_GEN_FAILURE (31)
//   a read that runs into the pipe's timeout              -> ERROR_SEM_TIMEOUT (121)
//   any call on a board that was taken off the machine     -> ERROR_DEVICE_NOT_CONNECTED (1167)
//   the host's own failure within a call (a state file that cannot be written)
//                                                        -> ERROR_GEN_FAILURE (31)
//   no memory for the call                                 -> ERROR_NOT_ENOUGH_MEMORY (8)
//   a control command that changes the machine, from a user other than root and the host's
//                                                        -> ERROR_ACCESS_DENIED (5)
#include "Session.h"

#include <algorithm>
#include <atomic>
#include <sstream>
#include <thread>

namespace simhost {

namespace {

using wire::Op;
using Reply = Session::Reply;

// Each snapshot's devInsts start at a multiple of this stride. nextDevInstBase cycles its
// multiplier through 1 to 0xFFFF, so bases run from 0x1000 to 0xFFFF000 and a devInst is never 0.
constexpr uint32_t devInstStride = 0x1000;
// readPipe caps a stream read at this many bytes, so the u32 count and the data together fit in
// one message of wire::maxPayload.
constexpr uint32_t maxReadAnswer = wire::maxPayload - 4;  // the count goes first

// Carries only a code and an empty payload. The code may be 0: openDevice and deviceApi pass a
// success code through here as well.
Reply error(uint32_t code)
{
    Reply reply;
    reply.code = code;
    return reply;
}

// Code 0 with the writer's bytes as payload.
Reply ok(wire::Writer out = {})
{
    Reply reply;
    reply.payload = std::move(out.bytes);
    return reply;
}

// Relies on wire::Op numbering the set calls contiguously from ClassDevs to InstanceId. Any op
// numbered inside that range counts as a set call.
bool isSetOp(Op op)
{
    return op >= Op::ClassDevs && op <= Op::InstanceId;
}

bool isFileOp(Op op)
{
    return op >= Op::OpenDevice && op <= Op::WinUsbFree;
}

bool isDeviceApiOp(Op op)
{
    return op >= Op::DeviceApiList && op <= Op::DeviceApiFirmware;
}

// Each snapshot numbers its elements from its own base, so a devInst of another set is unknown here.
uint32_t nextDevInstBase()
{
    // Shared by every session and atomic, so concurrent ClassDevs calls on different connections
    // get distinct bases: the first call gets 0x1000, the second 0x2000. After 0xFFFF snapshots
    // the bases repeat.
    static std::atomic<uint32_t> counter{0};
    return (counter++ % 0xFFFF + 1) * devInstStride;
}

// The control commands that only read the machine; every other one changes it and so needs the
// rights the service calls ask for a change ("service" checks its own, as the service calls do).
bool readsOnly(const std::string& command)
{
    // The command is the first whitespace-separated word of the line, so an empty line gives an
    // empty command, which is not read-only.
    return command == "ping" || command == "list" || command == "services" || command == "service";
}

bool booleanPolicy(uint32_t policy)
{
    // The boolean policies are the numbers in this range except the two that hold a u32, which
    // setPolicy and getPolicy handle apart.
    return policy >= win32::shortPacketTerminate && policy <= win32::resetPipeOnResume &&
           policy != win32::pipeTransferTimeout && policy != win32::maximumTransferSize;
}

}  // namespace

// The ServiceSession gets the same privilege and cancellation test, so service calls end their
// waits when this connection does.
Session::Session(Host& host, ServiceManager& serviceManager, bool privileged, std::function<bool()> cancelled,
                 ControlRunner control)
    : host(host), cancelled(cancelled), control(std::move(control)), privileged(privileged),
      connectionId(host.newConnectionId()), services(serviceManager, privileged, cancelled)
{
}

Session::~Session()
{
    if (board)
        board->resetPipes();  // before the next program can claim the board
    // host.release takes the same connection id that claim and claimAny were given.
    host.release(connectionId);
}

// The op number is cast unchecked; an unknown one falls through dispatch to
// ERROR_INVALID_PARAMETER. std::out_of_range is caught before std::exception, so a malformed
// message gives 87 rather than 31.
Reply Session::handle(uint32_t code, const char* payload, std::size_t size)
{
    const auto op = static_cast<Op>(code);
    Reply reply = [&] {
        try {
            wire::Reader in(payload, size);
            return dispatch(op, in);
        } catch (const std::out_of_range&) {
            return error(win32::errorInvalidParameter);  // a malformed message
        } catch (const std::bad_alloc&) {
            return error(win32::errorNotEnoughMemory);
        } catch (const std::exception& e) {
            // The host's own failure (a state file that cannot be written, for one) ends this
            // call only; the log tells the host's user what failed and why.
            host.log((board ? "board " + board->identity().serial + ": " : std::string()) + e.what());
            return error(win32::errorGenFailure);
        }
    }();
    // A failed WritePipe always carries a u32 count of bytes written, so the client can always
    // read one. faultReply and the drop path in pipeCall set their own counts; this covers the
    // rest, e.g. a write before WinUsbInitialize gets code 6 with a count of 0.
    if (op == Op::WritePipe && reply.code != 0 && reply.payload.empty())
        reply.payload = wire::Writer().u32(0).bytes;
    return reply;
}

Reply Session::dispatch(Op op, wire::Reader& in)
{
    // The first accepted request fixes kind. Control and the device API may start a connection
    // with any of their ops, a device set only with ClassDevs, and a device file only with
    // OpenDevice. A request of any other kind gets 87 and leaves kind unchanged.
    if (op == Op::Control && (kind == Kind::Unset || kind == Kind::Control)) {
        kind = Kind::Control;
        std::string line = in.str();
        Reply reply;
        std::string command;
        std::istringstream(line) >> command;
        if (!privileged && !readsOnly(command)) {
            reply.code = win32::errorAccessDenied;
            reply.payload =
                wire::Writer().str(command + ": access denied (only root and the host's user change the machine)").bytes;
            return reply;
        }
        try {
            // control may set reply.stopServer through the reference. Any exception other than
            // std::invalid_argument, std::bad_alloc included, becomes 31 with its message, not 8.
            reply.payload = wire::Writer().str(control(line, reply.stopServer)).bytes;
        } catch (const std::invalid_argument& e) {
            reply.code = win32::errorInvalidParameter;
            reply.payload = wire::Writer().str(e.what()).bytes;
        } catch (const std::exception& e) {
            reply.code = win32::errorGenFailure;
            reply.payload = wire::Writer().str(e.what()).bytes;
        }
        return reply;
    }
    if (isSetOp(op) && (kind == Kind::DeviceSet || (kind == Kind::Unset && op == Op::ClassDevs))) {
        kind = Kind::DeviceSet;
        return deviceSet(op, in);
    }
    if (isFileOp(op) && (kind == Kind::DeviceFile || (kind == Kind::Unset && op == Op::OpenDevice))) {
        kind = Kind::DeviceFile;
        return deviceFile(op, in);
    }
    if (isDeviceApiOp(op) && (kind == Kind::Unset || kind == Kind::DeviceApi)) {
        kind = Kind::DeviceApi;
        return deviceApi(op, in);
    }
    if (ServiceSession::isServiceOp(op) && (kind == Kind::Unset || kind == Kind::Service)) {
        // kind becomes Service only once the ServiceSession reports itself opened. A failed first
        // service request therefore leaves the connection Unset, free to become any kind.
        ServiceSession::Answer answer = services.handle(op, in);
        if (services.opened())
            kind = Kind::Service;
        Reply reply = error(answer.code);
        reply.payload = std::move(answer.payload);
        return reply;
    }
    return error(win32::errorInvalidParameter);
}

// A Drop unplugs the named board and always reports ERROR_DEVICE_NOT_CONNECTED, whatever
// action.value holds. Every other action reports action.value as the code.
Reply Session::faultReply(const FaultAction& action, const CallInfo& call)
{
    Reply reply = error(action.value);
    if (action.kind == FaultAction::Drop) {
        if (call.board)
            host.unplug(*call.board);
        reply.code = win32::errorDeviceNotConnected;
    }
    if (call.op == Op::WritePipe)
        reply.payload = wire::Writer().u32(0).bytes;
    return reply;
}

// The first test keeps the unsigned subtraction from wrapping. With base 0x3000 and two entries,
// 0x3001 gives entry 1, while 0x3002 and 0x2FFF give null. Before any ClassDevs the snapshot is
// empty, so every devInst is unknown.
const SnapshotEntry* Session::byDevInst(uint32_t devInst) const
{
    if (devInst < devInstBase || devInst - devInstBase >= snapshot.size())
        return nullptr;
    return &snapshot[devInst - devInstBase];
}

Reply Session::deviceSet(Op op, wire::Reader& in)
{
    // The fault check runs before the snapshot is taken, so a faulted ClassDevs keeps the earlier
    // snapshot. A successful one replaces it with a new base, and the earlier devInsts become
    // unknown.
    CallInfo call{op};
    if (op == Op::ClassDevs) {
        win32::Guid guid;
        in.raw(guid.data(), guid.size());
        in.u32();  // flags: every listing is of present interfaces
        if (auto fault = host.faults().check(call))
            return faultReply(*fault, call);
        snapshot = host.snapshot(guid);
        snapshotClass = guid;
        devInstBase = nextDevInstBase();
        return ok();
    }
    const uint32_t number = in.u32();  // a member index or a devInst
    // The three enumeration calls take a member index: past the end gives ERROR_NO_MORE_ITEMS. The
    // other calls take a devInst: an unknown one gives ERROR_INVALID_PARAMETER.
    const bool byIndex = op == Op::EnumInterface || op == Op::InterfaceDetail || op == Op::EnumDeviceInfo;
    const SnapshotEntry* entry = byIndex ? (number < snapshot.size() ? &snapshot[number] : nullptr)
                                         : byDevInst(number);
    // call.board stays empty for an unknown member, so a fault filter on a board never matches an
    // out-of-range call.
    if (entry)
        call.board = entry->serial;
    // The property is read before the fault check so that filters can match on it.
    if (op == Op::RegistryProperty)
        call.property = in.u32();
    if (auto fault = host.faults().check(call)) {
        // A dropped board leaves the snapshot as it was: only the call fails.
        return faultReply(*fault, call);
    }
    if (!entry)
        return error(byIndex ? win32::errorNoMoreItems : win32::errorInvalidParameter);
    // The devInst is recovered from the entry's position: with base 0x2000, member index 3 is
    // devInst 0x2003, the same number InterfaceDetail and EnumDeviceInfo report for it.
    const uint32_t devInst = devInstBase + static_cast<uint32_t>(entry - snapshot.data());
    wire::Writer out;
    switch (op) {
    case Op::EnumInterface:
        out.raw(snapshotClass.data(), 16).u32(win32::spintActive);
        break;
    case Op::InterfaceDetail:
        out.str(entry->path).u32(devInst);
        break;
    case Op::RegistryProperty: {
        auto property = entry->properties.find(*call.property);
        if (property == entry->properties.end())
            return error(win32::errorInvalidData);
        out.u32(property->second.type).str(property->second.bytes);
        break;
    }
    case Op::EnumDeviceInfo:
        // Device info elements report usbDeviceClassGuid rather than the class the snapshot was
        // taken for.
        out.raw(win32::usbDeviceClassGuid.data(), 16).u32(devInst);
        break;
    default:  // InstanceId
        out.str(entry->instanceId);
        break;
    }
    return ok(std::move(out));
}

Reply Session::openDevice(wire::Reader& in)
{
    std::string path = in.str();
    in.u32();  // access and sharing: a board serves one opener whatever they ask for
    in.u32();
    // A connection holds at most one board; a second OpenDevice is refused. The fields are read
    // first, so a malformed message still gives 87 through the out_of_range path.
    if (board)
        return error(win32::errorInvalidParameter);
    CallInfo call{Op::OpenDevice};
    if (auto found = host.find(path))
        call.board = found->identity().serial;
    if (auto fault = host.faults().check(call))
        return faultReply(*fault, call);
    uint32_t code;
    // The code host.claim reports becomes the reply code, 0 on success.
    board = host.claim(path, connectionId, code);
    return error(code);
}

// No fault check applies to these calls. Every field is read before the state checks, so a
// malformed request fails as malformed whatever the state.
Reply Session::deviceApi(Op op, wire::Reader& in)
{
    switch (op) {
    case Op::DeviceApiList: {
        auto entries = host.deviceApiList();
        wire::Writer out;
        out.u32(static_cast<uint32_t>(entries.size()));
        for (const Host::DeviceApiEntry& e : entries)
            out.str(e.path).str(e.name).u8(e.needsFirmware ? 1 : 0).u32(e.deviceType).u16(e.vid).u16(e.pid);
        return ok(std::move(out));
    }
    case Op::DeviceApiOpen: {
        std::string path = in.str();
        if (!deviceApiPath.empty())
            return error(win32::errorInvalidParameter);
        uint32_t code = host.claimAny(path, connectionId);
        // The path is kept only on success, so a failed open may be retried on the same
        // connection.
        if (code == win32::errorSuccess)
            deviceApiPath = path;
        return error(code);
    }
    default: {  // DeviceApiFirmware
        uint32_t deviceType = in.u32();
        std::string file = in.str();
        if (deviceApiPath.empty())
            return error(win32::errorInvalidHandle);
        try {
            return error(host.loadFirmware(deviceApiPath, connectionId, deviceType, file));
        } catch (const FirmwareRefused& e) {
            Reply reply = error(win32::errorInvalidData);
            reply.payload = wire::Writer().str(e.what()).bytes;
            return reply;
        }
    }
    }
}

// The checks run in order. With no board the answer is 6; with a detached board it is 1167, even
// for WinUsbFree. WinUsbFree then skips the fault filters and only clears initialized, so later
// pipe calls get 6 until WinUsbInitialize.
Reply Session::deviceFile(Op op, wire::Reader& in)
{
    if (op == Op::OpenDevice)
        return openDevice(in);
    if (!board)
        return error(win32::errorInvalidHandle);
    CallInfo call{op, board->identity().serial};
    if (board->isDetached())
        return error(win32::errorDeviceNotConnected);
    if (op == Op::WinUsbFree) {
        initialized = false;
        return ok();
    }
    return pipeCall(op, in, call);
}

Reply Session::pipeCall(Op op, wire::Reader& in, CallInfo& call)
{
    // Read the fields first: the fault filters look at them.
    uint8_t alt = 0, index = 0;
    const PipeSettings* pipe = nullptr;
    uint32_t policy = 0;
    switch (op) {
    case Op::QueryInterface:
        alt = in.u8();
        break;
    case Op::QueryPipe:
        alt = in.u8();
        index = in.u8();
        break;
    case Op::SetPipePolicy:
    case Op::GetPipePolicy:
    case Op::WritePipe:
    case Op::ReadPipe:
    case Op::ResetPipe:
        call.pipe = in.u8();
        pipe = board->identity().pipe(*call.pipe);
        if (op == Op::SetPipePolicy || op == Op::GetPipePolicy)
            call.policy = policy = in.u32();
        break;
    case Op::ControlTransfer:
    {
        // A copy of the reader peeks at the request byte, the second field of the setup packet,
        // and leaves in at the start for controlTransfer to parse in full.
        wire::Reader peek = in;
        peek.u8();
        call.request = peek.u8();
    }
        break;
    default:
        break;
    }
    // A Short fault does not fail the call. Only controlTransfer uses it, to cap the bytes
    // transferred; every other op ignores it.
    std::optional<uint32_t> shortAnswer;
    if (auto fault = host.faults().check(call)) {
        if (fault->kind == FaultAction::Short) {
            shortAnswer = fault->value;
        } else if (fault->kind == FaultAction::Drop && op == Op::WritePipe && pipe && !pipe->in()) {
            // The board goes away in the middle of the transfer: half the bytes made it.
            uint32_t length = in.u32();
            // With 1000 bytes to write, 500 reach the stream pipe and the reply carries 1167 with
            // a count of 500. Out pipes other than the stream's receive nothing.
            uint32_t half = length / 2;
            const char* data = in.take(length);
            if (pipe == board->identity().streamPipe(false))
                board->writeOut(reinterpret_cast<const uint8_t*>(data), half);
            host.unplug(board->identity().serial);
            Reply reply = error(win32::errorDeviceNotConnected);
            reply.payload = wire::Writer().u32(half).bytes;
            return reply;
        } else {
            return faultReply(*fault, call);
        }
    }
    // WinUsbInitialize is still subject to faults. Calling it again resets every pipe's policies
    // to their defaults.
    if (op == Op::WinUsbInitialize) {
        initialized = true;
        policies.clear();
        return ok();
    }
    if (!initialized)
        return error(win32::errorInvalidHandle);
    const BoardIdentity& id = board->identity();
    switch (op) {
    case Op::QueryInterface: {
        if (alt != 0)
            return error(win32::errorNoMoreItems);
        wire::Writer out;
        // A 9-byte USB interface descriptor: length 9, type 4, interface and alternate setting 0,
        // the board's pipe count as endpoint count, vendor-specific class 0xFF, then zero
        // subclass, protocol and string index.
        out.u8(9).u8(4).u8(0).u8(0).u8(static_cast<uint8_t>(id.pipes.size())).u8(0xFF).u8(0).u8(0).u8(0);
        return ok(std::move(out));
    }
    case Op::QueryPipe: {
        if (alt != 0 || index >= id.pipes.size())
            return error(win32::errorNoMoreItems);
        const PipeSettings& p = id.pipes[index];
        wire::Writer out;
        out.u32(static_cast<uint32_t>(p.type)).u8(p.id).u16(id.packetSize);
        // The interval is 0 for bulk pipes and 1 for any other type.
        out.u8(p.type == win32::PipeType::Bulk ? 0 : 1);
        return ok(std::move(out));
    }
    case Op::ControlTransfer:
        return controlTransfer(in, shortAnswer);
    default:
        break;
    }
    // A pipe id the board lacks is reported only after the initialization check, so before
    // WinUsbInitialize it gets 6 rather than 87.
    if (!pipe)
        return error(win32::errorInvalidParameter);
    switch (op) {
    case Op::SetPipePolicy:
        return setPolicy(*pipe, policy, in.str());
    case Op::GetPipePolicy:
        return getPolicy(*pipe, policy, in.u32());
    case Op::WritePipe:
        return writePipe(*pipe, in);
    case Op::ReadPipe:
        return readPipe(*pipe, in);
    default:  // ResetPipe
        // Only the two stream pipes keep data to drop; resetting any other pipe succeeds with no
        // effect.
        if (pipe == id.streamPipe(false))
            board->resetOutPipe();
        else if (pipe == id.streamPipe(true))
            board->resetInPipe();
        return ok();
    }
}

Reply Session::controlTransfer(wire::Reader& in, std::optional<uint32_t> shortAnswer)
{
    SetupPacket setup;
    setup.requestType = in.u8();
    setup.request = in.u8();
    setup.value = in.u16();
    setup.index = in.u16();
    setup.length = in.u16();
    const uint32_t bufferLength = in.u32();
    const std::string outData = in.str();
    const bool deviceToHost = (setup.requestType & 0x80) != 0;
    // Host-to-device data may not exceed wLength. Device-to-host asks the board for at most
    // min(wLength, buffer length) bytes.
    if (!deviceToHost && outData.size() > setup.length)
        return error(win32::errorInvalidParameter);
    ControlResult result = board->controlTransfer(
        setup, outData, deviceToHost ? std::min<uint32_t>(setup.length, bufferLength) : 0);
    if (result.stalled)
        return error(win32::errorGenFailure);
    // The cap applies only when it is below what the board moved: if 64 bytes came in under a
    // short value of 10, the reply carries 10 bytes and a count of 10.
    if (shortAnswer && *shortAnswer < result.transferred) {
        result.transferred = *shortAnswer;
        if (deviceToHost)
            result.in.resize(*shortAnswer);
    }
    wire::Writer out;
    out.str(result.in).u32(result.transferred);
    return ok(std::move(out));
}

uint8_t Session::policyFlag(uint8_t pipe, uint32_t policy)
{
    // operator[] may insert an empty entry for the pipe. That is harmless, since a missing flag
    // reads as its default.
    auto& flags = policies[pipe].flags;
    auto found = flags.find(policy);
    if (found != flags.end())
        return found->second;
    return policy == win32::allowPartialReads ? 1 : 0;  // WinUSB's defaults
}

Reply Session::setPolicy(const PipeSettings& pipe, uint32_t policy, const std::string& value)
{
    // The timeout is copied raw from exactly 4 bytes. A timeout of any other length, any value for
    // maximumTransferSize, or a boolean that is not exactly 1 byte gets 87. Any nonzero byte is
    // stored as 1.
    if (policy == win32::pipeTransferTimeout && value.size() == 4) {
        wire::Reader(value).raw(&policies[pipe.id].timeoutMs, 4);
        return ok();
    }
    if (booleanPolicy(policy) && value.size() == 1) {
        policies[pipe.id].flags[policy] = value[0] != 0 ? 1 : 0;
        return ok();
    }
    return error(win32::errorInvalidParameter);
}

Reply Session::getPolicy(const PipeSettings& pipe, uint32_t policy, uint32_t capacity)
{
    wire::Writer value;
    if (policy == win32::pipeTransferTimeout)
        value.u32(policies[pipe.id].timeoutMs);
    else if (policy == win32::maximumTransferSize)
        value.u32(board->identity().maxTransfer);
    else if (booleanPolicy(policy))
        value.u8(policyFlag(pipe.id, policy));
    else
        return error(win32::errorInvalidParameter);
    // The reply holds the value as a string: 4 bytes for the timeout and the maximum transfer
    // size, 1 byte for a boolean. A capacity of 1 for the timeout gives 122.
    if (capacity < value.bytes.size())
        return error(win32::errorInsufficientBuffer);
    return ok(std::move(wire::Writer().str(value.bytes)));
}

Reply Session::writePipe(const PipeSettings& pipe, wire::Reader& in)
{
    const uint32_t length = in.u32();
    // The data is taken before the checks, so a message shorter than its length gives 87 through
    // the out_of_range path. Out pipes other than the stream's accept the bytes and discard them.
    // The reply always reports the full length.
    const char* data = in.take(length);
    if (pipe.in() || (policyFlag(pipe.id, win32::rawIo) && length > board->identity().maxTransfer))
        return error(win32::errorInvalidParameter);
    if (&pipe == board->identity().streamPipe(false))
        board->writeOut(reinterpret_cast<const uint8_t*>(data), length);
    pace(length);
    return ok(std::move(wire::Writer().u32(length)));
}

Reply Session::readPipe(const PipeSettings& pipe, wire::Reader& in)
{
    const uint32_t length = in.u32();
    const BoardIdentity& id = board->identity();
    // Under RAW_IO a read must be a whole number of packets no larger than maxTransfer: with
    // 512-byte packets, 1000 gives 87 and 1024 passes. A zero-length read succeeds at once without
    // waiting.
    if (!pipe.in() ||
        (policyFlag(pipe.id, win32::rawIo) && (length > id.maxTransfer || length % id.packetSize != 0)))
        return error(win32::errorInvalidParameter);
    Reply reply;
    if (length == 0) {
        reply.payload = wire::Writer().u32(0).bytes;
        return reply;
    }
    // Pipes other than the stream's never carry data: their reads only wait. An answer never
    // exceeds what one message may carry; the rest waits for the next read.
    const std::size_t wanted = &pipe == id.streamPipe(true) ? std::min(length, maxReadAnswer) : 0;
    // readIn fills reply.bulk with spans, which the server sends after the payload. Data that
    // leaves bulk empty is answered as a timeout. Cancellation answers with code 0 and asks for
    // the connection to be closed.
    switch (board->readIn(wanted, policies[pipe.id].timeoutMs, cancelled, reply.bulk)) {
    case Board::ReadResult::Data:
        if (!reply.bulk.empty())
            break;
        [[fallthrough]];
    case Board::ReadResult::Timeout:
        return error(win32::errorSemTimeout);
    case Board::ReadResult::Detached:
        return error(win32::errorDeviceNotConnected);
    case Board::ReadResult::Cancelled:
        reply.closeConnection = true;
        return reply;
    }
    std::size_t count = 0;
    for (const Span& span : reply.bulk)
        count += span.size;
    reply.payload = wire::Writer().u32(static_cast<uint32_t>(count)).bytes;
    pace(count);
    return reply;
}

void Session::pace(std::size_t bytes)
{
    // linkRate is taken as bytes per second; 0 turns pacing off. At 1,000,000 bytes per second,
    // 4096 bytes wait 4096 µs. Sleeping in slices of at most 50 ms lets cancellation end the wait
    // within about 50 ms.
    const uint64_t rate = host.linkRate();
    if (rate == 0 || bytes == 0)
        return;
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::microseconds(static_cast<int64_t>(bytes * 1000000.0 / double(rate)));
    while (std::chrono::steady_clock::now() < until && !cancelled())
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            until - std::chrono::steady_clock::now(), std::chrono::milliseconds(50)));
}

}  // namespace simhost

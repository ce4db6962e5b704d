// The messages between the platform stand-in (client) and the simulated host (server).
//
// One Unix stream connection per Win32 object that needs one: a device information set, an opened
// device file, or a control session. Every message is a Frame header followed by `length` payload
// bytes. Every field has a fixed width and is little-endian, so 32-bit and 64-bit clients speak
// the same bytes. Strings and blobs are a u32 byte count followed by the bytes (no terminator).
//
// A request's `code` is an Op; the answer's `code` is a Win32 error number, 0 for success. Each
// request gets exactly one answer, in order. Payload layouts are listed beside each Op: "->" gives
// the answer's payload on success; on failure the answer's payload is empty unless noted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace simhost::wire {

struct Frame {
    uint32_t length;  // payload bytes after this header
    uint32_t code;    // Op in a request, Win32 error in an answer
};
static_assert(sizeof(Frame) == 8);

// Largest payload either side accepts; anything longer is garbage and ends the connection.
constexpr uint32_t maxPayload = 64u * 1024u * 1024u + 4096u;

enum class Op : uint32_t {
    // --- device information set (SetupAPI); the first request on its connection is ClassDevs ---
    ClassDevs = 1,         // guid[16] u32 flags -> (empty). Takes a snapshot of the present
                           // interfaces of that class, kept by the connection.
    EnumInterface = 2,     // u32 memberIndex -> guid[16] u32 flags; ERROR_NO_MORE_ITEMS past the end
    InterfaceDetail = 3,   // u32 memberIndex -> str devicePath, u32 devInst
    RegistryProperty = 4,  // u32 devInst, u32 property -> u32 regType, blob value (as stored,
                           // with its terminators); ERROR_INVALID_DATA when the device lacks it
    EnumDeviceInfo = 5,    // u32 memberIndex -> guid[16] classGuid, u32 devInst
    InstanceId = 6,        // u32 devInst -> str instanceId
    // devInst is the snapshot's own number of a device element; an unknown one is answered with
    // ERROR_INVALID_PARAMETER.

    // --- device file (kernel32 + WinUSB); the first request on its connection is OpenDevice ---
    OpenDevice = 10,          // str path, u32 access, u32 shareMode -> (empty); ERROR_FILE_NOT_FOUND
                              // when no attached board has that path, ERROR_ACCESS_DENIED when
                              // another connection holds it or it is marked held
    WinUsbInitialize = 11,    // (empty) -> (empty)
    QueryInterface = 12,      // u8 altSetting -> 9 bytes of USB_INTERFACE_DESCRIPTOR
    QueryPipe = 13,           // u8 altSetting, u8 pipeIndex -> u32 pipeType, u8 pipeId,
                              // u16 maxPacketSize, u8 interval; ERROR_NO_MORE_ITEMS past the end
    SetPipePolicy = 14,       // u8 pipeId, u32 policy, blob value -> (empty)
    GetPipePolicy = 15,       // u8 pipeId, u32 policy, u32 capacity -> blob value
    ControlTransfer = 16,     // 8 setup bytes, u32 bufferLength, blob outData -> blob inData
                              // (IN: the bytes read; OUT: empty), u32 transferred
    WritePipe = 17,           // u8 pipeId, u32 length, then `length` raw bytes (not a blob)
                              // -> u32 transferred. On failure too the answer carries u32
                              // transferred (bytes taken before the failure).
    ReadPipe = 18,            // u8 pipeId, u32 length -> u32 count, then `count` raw bytes
    ResetPipe = 19,           // u8 pipeId -> (empty)
    WinUsbFree = 20,          // (empty) -> (empty)
    // Closing the connection is CloseHandle: the board is released.

    // --- older device API: a board list, or one board opened by path (any of its interfaces) ---
    DeviceApiList = 30,      // (empty) -> u32 count, then per board in attach order: str path,
                             // str name, u8 needsFirmware, u32 deviceType, u16 vid, u16 pid
    DeviceApiOpen = 31,      // str path -> (empty); first request on its connection; errors as OpenDevice
    DeviceApiFirmware = 32,  // u32 deviceType, blob image file -> (empty). ERROR_INVALID_DATA with a
                             // str naming why the board refused it; ERROR_DEVICE_NOT_CONNECTED when
                             // the board opened has left. Success: the board re-enumerated.
    // Closing the connection releases the board.

    // --- service manager handle; the first request on its connection is ScmOpen ---
    ScmOpen = 70,          // u32 access -> (empty); ERROR_ACCESS_DENIED for rights the peer lacks
    CreateService = 71,    // str name, str displayName, u32 access, u32 type, u32 startType,
                           // u32 errorControl, str binaryPath -> u32 service
    OpenService = 72,      // str name, u32 access -> u32 service
    StartService = 73,     // u32 service, u32 count, count x str argument -> (empty); answered once
                           // the service program's dispatcher has connected
    ControlService = 74,   // u32 service, u32 control -> status; answered once the handler has
                           // returned. Failures that know the status carry it too.
    QueryStatus = 75,      // u32 service -> status
    DeleteService = 76,    // u32 service -> (empty)
    CloseService = 77,     // u32 service -> (empty)
    // `service` numbers the connection's own service handles; a status is 7 x u32 in the order of
    // SERVICE_STATUS. Closing the connection closes every handle on it.

    // --- service program: the dispatcher's connection, first request DispatcherConnect ---
    DispatcherConnect = 80,  // str startToken -> str serviceName, u32 count, count x str argument,
                             // str statusKey; ERROR_FAILED_SERVICE_CONTROLLER_CONNECT for a token
                             // that no start of the manager handed out (or already used)
    NextControl = 81,        // u32 previousResult (ignored on the first call) -> u32 more; when
                             // more is 1: u32 control, u32 eventType, blob eventData. Waits for
                             // the next control; more is 0 once the service has stopped.
    // --- service program: the status connection, first request StatusOpen ---
    StatusOpen = 82,          // str statusKey -> (empty)
    SetStatus = 83,           // status -> (empty)
    NotifyInterfaces = 84,    // guid[16] -> (empty); device events of that interface class from
                              // now on. eventData of a device event: guid[16] class, str path.

    // --- control session (tests, command-line tool) ---
    Control = 100,  // str command line -> str reply text. On failure the answer's code is
                    // ERROR_INVALID_PARAMETER (or the command's own error) and its payload is a
                    // str with the message that names the fault.
};

// Appends fixed-width little-endian fields to a byte string.
class Writer {
public:
    Writer& u8(uint8_t v) { bytes.push_back(static_cast<char>(v)); return *this; }
    Writer& u16(uint16_t v) { return raw(&v, 2); }
    Writer& u32(uint32_t v) { return raw(&v, 4); }
    Writer& raw(const void* data, std::size_t size)
    {
        bytes.append(static_cast<const char*>(data), size);
        return *this;
    }
    Writer& blob(const void* data, std::size_t size)
    {
        u32(static_cast<uint32_t>(size));
        return raw(data, size);
    }
    Writer& str(const std::string& s) { return blob(s.data(), s.size()); }

    std::string bytes;
};

// Reads the fields back; running past the end throws std::out_of_range (a malformed message).
class Reader {
public:
    Reader(const void* data, std::size_t size) : p(static_cast<const char*>(data)), left(size) {}
    explicit Reader(const std::string& s) : Reader(s.data(), s.size()) {}

    uint8_t u8() { uint8_t v; raw(&v, 1); return v; }
    uint16_t u16() { uint16_t v; raw(&v, 2); return v; }
    uint32_t u32() { uint32_t v; raw(&v, 4); return v; }
    void raw(void* out, std::size_t size) { std::memcpy(out, take(size), size); }
    std::string str()
    {
        std::size_t size = u32();
        const char* at = take(size);
        return std::string(at, size);
    }
    const char* take(std::size_t size)
    {
        if (size > left)
            throw std::out_of_range("message too short");
        const char* at = p;
        p += size;
        left -= size;
        return at;
    }
    std::size_t remaining() const { return left; }

private:
    const char* p;
    std::size_t left;
};

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the wire format is little-endian");

// Where the simulated host listens: $ORVEX_SIMHOST, else $XDG_RUNTIME_DIR/orvex-simhost.sock,
// else /tmp/orvex-simhost-<uid>.sock.
std::string defaultSocketPath();

}  // namespace simhost::wire

/*
 * Implements the device library by talking to a simulated host over wire-protocol clients. Init
 * opens one listing connection, and enumerate asks it for the board list and keeps the decoded
 * entries, which entry, open and loadFirmware then index. Each open makes a connection of its own,
 * asks the host to open the entry's path, and files that connection under a rising handle number.
 * LoadFirmware reads the image here and sends it on the handle's connection, while close and
 * deinit close connections and wait for the host to let the boards go. Host answers are Win32
 * numbers turned into DM codes, and every failure is thrown as a DmFailure.
 */
#include "DeviceLibrary.h"

#include "dmapi.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace dmapi {

namespace {

using simhost::wire::Op;

// Win32 numbers the host answers with.
constexpr uint32_t errorFileNotFound = 2;
constexpr uint32_t errorAccessDenied = 5;
constexpr uint32_t errorInvalidData = 13;
constexpr uint32_t errorDeviceNotConnected = 1167;

// How long a close waits for the host to release the board.
constexpr std::chrono::seconds releaseGrace{5};

// Marked noreturn, so a switch case that calls it needs no break, and the frame in DmApi.cpp turns
// the throw into the result code and its text.
[[noreturn]] void fail(int32_t code, std::string text)
{
    throw DmFailure{code, std::move(text)};
}

// Only a transport failure, thrown as runtime_error by the client, becomes DM_ERROR_NO_HOST here;
// a nonzero answer code comes back to the caller to map.
simhost::wire::Answer call(simhost::wire::Client& connection, Op op, const std::string& payload = {})
{
    try {
        return connection.call(op, payload);
    } catch (const std::runtime_error& e) {
        fail(DM_ERROR_NO_HOST, e.what());
    }
}

// For host answers with no mapping of their own; an answer of 31 while listing reads "listing the
// boards failed with Win32 error 31".
[[noreturn]] void failWithHostError(const std::string& what, uint32_t error)
{
    fail(DM_ERROR_DEVICE, what + " failed with Win32 error " + std::to_string(error));
}

// The file as the platform names it: a backslash separates folders too.
std::string readFirmwareFile(std::string path)
{
    // Done before the lambda below captures path by reference, so error texts show the converted
    // form: "/opt\fw.img" is opened and reported as "/opt/fw.img".
    std::replace(path.begin(), path.end(), '\\', '/');
    auto cannot = [&](const std::string& why) { fail(DM_ERROR_FILE, "cannot read firmware file '" + path + "': " + why); };
    // Non-blocking, so that a pipe in its place is refused below instead of stalling the caller;
    // for a regular file the flag changes nothing.
    simhost::wire::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    // A missing file reports strerror's text, e.g. "No such file or directory".
    if (!fd)
        cannot(std::strerror(errno));
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0)
        cannot(std::strerror(errno));
    // Refuses directories and FIFOs; thanks to O_NONBLOCK, a FIFO with no writer gets this far
    // instead of blocking in open.
    if (!S_ISREG(status.st_mode))
        cannot("not a regular file");
    // What one message to the host can carry; no image comes near it.
    constexpr off_t largest = 64 * 1024 * 1024;
    // The limit is 64 * 1024 * 1024 = 67108864 bytes; a file of exactly that size passes.
    if (status.st_size > largest)
        cannot("larger than 64 MiB");
    // Sized from fstat, then filled by the loop, which retries reads cut short by EINTR and adds
    // partial reads to done.
    std::string bytes(static_cast<std::size_t>(status.st_size), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            cannot(std::strerror(errno));
        if (n == 0)
            break;  // shrank while read: the board judges what there is
        done += static_cast<std::size_t>(n);
    }
    // Trims to what was read, so a file that shrank is sent shortened; a file that grew is read
    // only up to its fstat size.
    bytes.resize(done);
    return bytes;
}

}  // namespace

// Appends the last DmInitEx failure, so a caller whose init failed learns the cause from any later
// call.
void DeviceLibrary::requireReady() const
{
    if (ready)
        return;
    std::string text = "the device library is not initialised; call DmInitEx first";
    if (!lastInitFailure.empty())
        text += " (the last DmInitEx failed: " + lastInitFailure + ")";
    fail(DM_ERROR_NOT_INITIALISED, text);
}

// The folder is only checked for null and is otherwise unused. If the listing connection fails,
// ready stays false and the failure text is kept for requireReady.
void DeviceLibrary::init(const char* folder)
{
    if (ready)
        fail(DM_ERROR_ALREADY_INITIALISED, "the device library is initialised already; call DmDeInit first");
    if (!folder)
        fail(DM_ERROR_INVALID_ARGUMENT, "the folder is a null pointer");
    try {
        lister = std::make_unique<simhost::wire::Client>(simhost::wire::defaultSocketPath());
    } catch (const std::runtime_error& e) {
        lastInitFailure = e.what();
        fail(DM_ERROR_NO_HOST, e.what());
    }
    lastInitFailure.clear();
    ready = true;
}

// Each handle's close waits up to releaseGrace. Dropping the enumeration makes indices fail with
// "no enumeration yet" until the next enumerate. nextHandle is not reset, so the next session does
// not reissue handle numbers from this one.
void DeviceLibrary::deinit()
{
    requireReady();
    for (auto& [handle, board] : handles)
        board.connection->closeAndWait(releaseGrace);
    handles.clear();
    enumeration.reset();
    lister.reset();
    ready = false;
}

// Only DM_FILTER_ALL is accepted. Payload layout: a u32 count, then per board the path, name, a u8
// firmware flag, a u32 device type, and u16 vid and pid.
int32_t DeviceLibrary::enumerate(int32_t filter)
{
    requireReady();
    if (filter != DM_FILTER_ALL)
        fail(DM_ERROR_INVALID_ARGUMENT, "filter " + std::to_string(filter) + " is not supported; -1 selects every board");
    simhost::wire::Answer answer = call(*lister, Op::DeviceApiList);
    if (answer.code != 0)
        failWithHostError("listing the boards", answer.code);
    std::vector<Entry> entries;
    try {
        simhost::wire::Reader in(answer.payload);
        for (uint32_t count = in.u32(); entries.size() < count;) {
            Entry e;
            e.path = in.str();
            e.name = in.str();
            e.needsFirmware = in.u8() != 0;
            e.deviceType = in.u32();
            e.vid = in.u16();
            e.pid = in.u16();
            entries.push_back(std::move(e));
        }
    } catch (const std::out_of_range&) {
        fail(DM_ERROR_NO_HOST, "the simulated host sent a malformed board list");
    }
    enumeration = std::move(entries);
    return static_cast<int32_t>(enumeration->size());
}

const DeviceLibrary::Entry& DeviceLibrary::entry(int32_t index) const
{
    requireReady();
    if (!enumeration)
        fail(DM_ERROR_INVALID_INDEX, "index " + std::to_string(index) + ": no enumeration yet; call DmEnumerate first");
    if (index < 0 || static_cast<std::size_t>(index) >= enumeration->size())
        fail(DM_ERROR_INVALID_INDEX, "index " + std::to_string(index) + " is not in the latest enumeration (" +
                                         std::to_string(enumeration->size()) + " boards)");
    return (*enumeration)[static_cast<std::size_t>(index)];
}

// The exclusivity check skips departed handles, so a board that took firmware under one handle can
// be opened again once re-listed. The handle number is taken only after the host agrees, so a
// failed open uses none.
int32_t DeviceLibrary::open(int32_t index)
{
    const Entry& e = entry(index);
    for (const auto& [handle, board] : handles)
        if (board.path == e.path && !board.departed)
            fail(DM_ERROR_IN_USE, "board " + e.name + " is open already under handle " + std::to_string(handle));
    std::unique_ptr<simhost::wire::Client> connection;
    try {
        connection = std::make_unique<simhost::wire::Client>(simhost::wire::defaultSocketPath());
    } catch (const std::runtime_error& e) {
        fail(DM_ERROR_NO_HOST, e.what());
    }
    simhost::wire::Answer answer = call(*connection, Op::DeviceApiOpen, simhost::wire::Writer().str(e.path).bytes);
    switch (answer.code) {
    case 0:
        break;
    // The host answers file-not-found when the listed path no longer exists, and access-denied
    // when another program holds the board.
    case errorFileNotFound:
        fail(DM_ERROR_DEVICE_GONE, "board " + e.name + " (index " + std::to_string(index) +
                                       ") has left the machine since it was listed; enumerate again");
    case errorAccessDenied:
        fail(DM_ERROR_IN_USE, "board " + e.name + " is open in another program");
    default:
        failWithHostError("opening board " + e.name, answer.code);
    }
    const int32_t handle = nextHandle++;
    handles[handle] = OpenBoard{std::move(connection), e.path, e.name};
    return handle;
}

// requireReady runs first, so an uninitialised library reports that rather than an invalid handle.
DeviceLibrary::OpenBoard& DeviceLibrary::openBoard(int32_t handle)
{
    requireReady();
    auto found = handles.find(handle);
    if (found == handles.end())
        fail(DM_ERROR_INVALID_HANDLE, "handle " + std::to_string(handle) +
                                          " is not open (never issued by DmOpen, closed, or released by DmDeInit)");
    return found->second;
}

// The handle, null path, negative type and file read are all checked before the host is asked. The
// type is cast to u32 only after the negative check, and the request carries that u32 followed by
// the file's bytes.
void DeviceLibrary::loadFirmware(int32_t handle, int32_t deviceType, const char* path)
{
    OpenBoard& board = openBoard(handle);
    if (!path)
        fail(DM_ERROR_INVALID_ARGUMENT, "the firmware path is a null pointer");
    if (deviceType < 0)
        fail(DM_ERROR_INVALID_ARGUMENT, "device type " + std::to_string(deviceType) + " is negative");
    const std::string file = readFirmwareFile(path);
    simhost::wire::Writer request;
    request.u32(static_cast<uint32_t>(deviceType)).str(file);
    simhost::wire::Answer answer = call(*board.connection, Op::DeviceApiFirmware, request.bytes);
    switch (answer.code) {
    case 0:
        // The handle stays in handles so close still works; a further firmware call on it gets the
        // not-connected answer.
        board.departed = true;  // the board re-enumerated: this handle's device is gone
        return;
    // The reason is a string in the answer payload; without one, "(no reason given)" stays. The
    // message names the path as the caller passed it, before backslash conversion.
    case errorInvalidData: {
        std::string reason = "(no reason given)";
        try {
            reason = simhost::wire::Reader(answer.payload).str();
        } catch (const std::out_of_range&) {
        }
        fail(DM_ERROR_FIRMWARE_REFUSED, "board " + board.name + " refused firmware file '" + path + "': " + reason);
    }
    case errorDeviceNotConnected:
        fail(DM_ERROR_DEVICE_GONE, "board " + board.name + " of handle " + std::to_string(handle) +
                                       " has left the machine");
    default:
        failWithHostError("loading firmware into board " + board.name, answer.code);
    }
}

// If openBoard throws, nothing is erased; otherwise the entry goes only after the wait for
// release.
void DeviceLibrary::close(int32_t handle)
{
    openBoard(handle).connection->closeAndWait(releaseGrace);
    handles.erase(handle);
}

}  // namespace dmapi

// The exported interface: its frame, the process-wide tables and the 22 functions.
#include <orvex.h>

#include "fpga.h"
#include "fx3device.h"
#include "global.h"
#include "idregistry.h"
#include "winusb.h"

#include <boost/format.hpp>
#include <boost/numeric/conversion/cast.hpp>
#include <boost/thread/locks.hpp>
#include <boost/thread/shared_mutex.hpp>

#include <algorithm>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvex::core {

namespace {

constexpr std::size_t TextBufferSize = OX_TEXT_BUFFER_SIZE;

// A reader/writer lock that lets a waiting exclusive caller in before new shared callers. The
// shared_mutex alone lets shared callers overtake it for as long as they overlap, and threads
// that share one board always do: one holds the lock shared while it waits for the board. The gate
// is held by an exclusive caller while it waits, so new shared callers queue behind it and it
// gets the lock once the calls already running end. No thread takes the lock shared twice: a
// second shared lock behind a waiting exclusive caller would never be granted.
class WriterFirstLock {
public:
    void lock()
    {
        std::lock_guard<std::mutex> waiting(gate);
        readers.lock();
    }
    void unlock() { readers.unlock(); }
    void lock_shared()
    {
        // Held here while an exclusive caller waits.
        gate.lock();
        gate.unlock();
        readers.lock_shared();
    }
    void unlock_shared() { readers.unlock_shared(); }

private:
    std::mutex gate;
    boost::shared_mutex readers;
};

// Built in this order when the library is loaded and destroyed in reverse when it is unloaded.
// apiLock is taken before any other lock: exclusively while the enumeration list or the set of
// handles changes, shared by the board functions. It guards enumeratedDevices.
WriterFirstLock apiLock;
std::vector<std::shared_ptr<UsbDevice>> enumeratedDevices;
IdRegistry<std::shared_ptr<Fx3Device>> openDevices;
IdRegistry<std::string> errorTexts;

void copyToTextBuffer(char* buffer, std::string_view text, std::size_t size)
{
    std::memset(buffer, 0, size);
    std::memcpy(buffer, text.data(), std::min(text.size(), size - 1));
}

template <typename... Args>
std::string format(const char* pattern, const Args&... args)
{
    boost::format line(pattern);
    (line % ... % args);
    return line.str();
}

// The text of unfiledFailure, which can be fetched any number of times.
constexpr std::string_view unfiledFailureText = "Out of memory.";

int32_t fileFailure(const char* text) noexcept
{
    try {
        return errorTexts.add(text);
    } catch (...) {
        return unfiledFailure;
    }
}

// Runs the work under apiLock, taken as Lock; a std::exception becomes a filed failure text and
// its number. The text is filed while apiLock is still held, so before another caller can change
// the tables. Whatever fails, the caller gets a result.
template <typename Lock, typename Work>
int32_t lockedCall(Work&& work) noexcept
{
    try {
        Lock lock(apiLock);
        try {
            work();
            return 0;
        } catch (const std::exception& failure) {
            return fileFailure(failure.what());
        }
    } catch (const std::exception& failure) {
        // Taking apiLock failed.
        return fileFailure(failure.what());
    }
}

template <typename Work>
int32_t exclusiveCall(Work&& work) noexcept
{
    return lockedCall<boost::unique_lock<WriterFirstLock>>(std::forward<Work>(work));
}

// A board function: shared API lock, debug line, then the work with the handle's board.
template <typename Describe, typename Work>
int32_t boardCall(Describe&& describe, Work&& work) noexcept
{
    return lockedCall<boost::shared_lock<WriterFirstLock>>([&] {
        if (logEnabled(LogKind::Debug))
            writeLog(LogKind::Debug, describe());
        work();
    });
}

std::shared_ptr<Fx3Device> board(int32_t handle)
{
    auto opened = openDevices.get(handle);
    if (!opened)
        ORVEX_FAIL("Invalid handle.");
    return std::move(*opened);
}

}  // namespace

}  // namespace orvex::core

using namespace orvex::core;

extern "C" {

OX_API int32_t OX_CALL OxCleanup(void)
{
    return exclusiveCall([] { openDevices.clear(); });
}

OX_API int32_t OX_CALL OxClose(int32_t handle)
{
    return exclusiveCall([&] {
        board(handle)->usbDevice()->close();
        openDevices.erase(handle);
    });
}

OX_API int32_t OX_CALL OxEnumerate(uint16_t vid, uint16_t pid, int32_t* count)
{
    return exclusiveCall([&] {
        // Devices of open boards live on in their Fx3Device; the others close as they go.
        enumeratedDevices.clear();
        for (auto& device : enumerateUsbDevices())
            if (device->vid == vid && device->pid == pid)
                enumeratedDevices.push_back(std::move(device));
        *count = boost::numeric_cast<int32_t>(enumeratedDevices.size());
    });
}

OX_API int32_t OX_CALL OxGetDerivateId(int32_t handle, int32_t* id)
{
    return boardCall([] { return std::string("  Read derivate id."); },
                     [&] { *id = board(handle)->getDerivateId(); });
}

OX_API int32_t OX_CALL OxGetDerivateInfo(int32_t handle, char* buffer)
{
    return boardCall([] { return std::string("  Read derivate info."); }, [&] {
        copyToTextBuffer(buffer, board(handle)->getDerivateInfo(), TextBufferSize);
    });
}

OX_API int32_t OX_CALL OxGetFirmwareVersion(int32_t handle, int32_t* major, int32_t* minor,
                                            int32_t* build)
{
    return boardCall([] { return std::string("  Read firmware version."); },
                     [&] { board(handle)->getFirmwareVersion(major, minor, build); });
}

OX_API void OX_CALL OxGetLastErrorText(int32_t errorNumber, char* buffer)
{
    if (errorNumber == unfiledFailure) {
        copyToTextBuffer(buffer, unfiledFailureText, TextBufferSize);
        return;
    }
    // An unknown number has no text.
    std::string text;
    try {
        text = errorTexts.get(errorNumber).value_or(std::string());
        errorTexts.erase(errorNumber);
    } catch (...) {
        // Nothing may cross this boundary: a text that cannot be fetched is not given.
        text.clear();
    }
    copyToTextBuffer(buffer, text, TextBufferSize);
}

OX_API int32_t OX_CALL OxGetSerialNumber(int32_t handle, char* buffer)
{
    return boardCall([] { return std::string("  Read serial number."); }, [&] {
        copyToTextBuffer(buffer, board(handle)->getSerialNumber(), TextBufferSize);
    });
}

OX_API int32_t OX_CALL OxGetUserId(int32_t handle, char* buffer)
{
    return boardCall([] { return std::string("  Read user id."); }, [&] {
        copyToTextBuffer(buffer, board(handle)->getUserId(), TextBufferSize);
    });
}

OX_API int32_t OX_CALL OxGetVersion(int32_t* major, int32_t* minor, int32_t* build)
{
    *major = 1;
    *minor = 0;
    *build = 0;
    return 0;
}

OX_API int32_t OX_CALL OxInit(void)
{
    return exclusiveCall([] {});
}

OX_API int32_t OX_CALL OxOpen(int32_t enumId, int32_t* handle)
{
    return exclusiveCall([&] {
        const int32_t length = boost::numeric_cast<int32_t>(enumeratedDevices.size());
        if (enumId < 0 || enumId >= length)
            ORVEX_FAIL("Enum id out of range.");
        auto opened = std::make_shared<Fx3Device>(enumeratedDevices[static_cast<std::size_t>(enumId)]);
        opened->usbDevice()->open();
        *handle = openDevices.add(std::move(opened));
    });
}

OX_API int32_t OX_CALL OxProgramFpgaFromBin(int32_t handle, const char* path)
{
    return boardCall([&] { return "  Program FPGA from file: " + std::string(path); }, [&] {
        // The file comes first, so an unreadable file is reported even for a bad handle.
        const std::vector<uint8_t> design = readDesignFile(path);
        board(handle)->programFpga(design.data(), boost::numeric_cast<int32_t>(design.size()));
    });
}

OX_API int32_t OX_CALL OxProgramFpgaFromMemory(int32_t handle, const void* data, int32_t size,
                                               int32_t compressed)
{
    return boardCall(
        [&] {
            return format("  Program FPGA from memory ptr 0x%08x with size %i",
                          reinterpret_cast<uintptr_t>(data), size);
        },
        [&] {
            if (compressed != 0) {
                const std::vector<uint8_t> design = decompressDesign(data, size);
                board(handle)->programFpga(design.data(),
                                           boost::numeric_cast<int32_t>(design.size()));
                return;
            }
            const auto target = board(handle);
            if (size < 0)
                ORVEX_FAIL("Invalid FPGA design size.");
            target->programFpga(static_cast<const uint8_t*>(data), size);
        });
}

OX_API int32_t OX_CALL OxReadBlock(int32_t handle, uint32_t address, void* data, int32_t size,
                                   int32_t flags)
{
    return boardCall(
        [&] { return format("  Read %i bytes from addr 0x%08x, flags = 0x%08x", size, address, flags); },
        [&] {
            const auto target = board(handle);
            target->readBlock(address, data, boost::numeric_cast<std::size_t>(size), flags);
        });
}

OX_API int32_t OX_CALL OxReadRegister(int32_t handle, uint32_t address, uint32_t* value)
{
    return boardCall([&] { return format("  Read register 0x%08x", address); }, [&] {
        *value = board(handle)->readRegister(address);
        if (logEnabled(LogKind::Debug))
            writeLog(LogKind::Debug, format("    = 0x%08x", *value));
    });
}

OX_API int32_t OX_CALL OxResetFpga(int32_t handle)
{
    return boardCall([] { return std::string("  Reset FPGA."); },
                     [&] { board(handle)->resetFpga(); });
}

OX_API int32_t OX_CALL OxSetLogLevel(int32_t level)
{
    logLevel.store(level);
    return 0;
}

OX_API int32_t OX_CALL OxSetTimeout(int32_t handle, uint32_t milliseconds)
{
    return boardCall(
        [&] { return "  Set timeout to " + std::to_string(milliseconds) + " ms."; },
        [&] { board(handle)->setTimeout(milliseconds); });
}

OX_API int32_t OX_CALL OxSetUserId(int32_t handle, const char* text)
{
    return boardCall([] { return std::string("  Set user id."); },
                     [&] { board(handle)->setUserId(text); });
}

OX_API int32_t OX_CALL OxWriteBlock(int32_t handle, uint32_t address, const void* data,
                                    int32_t size, int32_t flags)
{
    return boardCall(
        [&] { return format("  Write %i bytes to addr 0x%08x, flags = 0x%08x", size, address, flags); },
        [&] {
            const auto target = board(handle);
            target->writeBlock(address, data, boost::numeric_cast<std::size_t>(size), flags);
        });
}

OX_API int32_t OX_CALL OxWriteRegister(int32_t handle, uint32_t address, uint32_t value)
{
    return boardCall([&] { return format("  Write register 0x%08x = 0x%08x", address, value); },
                     [&] { board(handle)->writeRegister(address, value); });
}

}  // extern "C"

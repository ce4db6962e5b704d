// The eight exported functions: each runs its work in one frame that serialises the calls, turns
// a failure into its result code and files the failure's text under that code.
#include "dmapi.h"

#include "DeviceLibrary.h"
#include "ResultTexts.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace {

using dmapi::DmFailure;

// These three globals serve every exported function; texts has a mutex of its own, so
// DmGetLastErrorText can run without taking this one.
std::mutex libraryMutex;  // guards library; one call at a time
dmapi::DeviceLibrary library;
dmapi::ResultTexts texts;

// Copies at most DM_TEXT_BUFFER_SIZE - 1 bytes and always writes a terminator, so the caller's
// buffer must hold DM_TEXT_BUFFER_SIZE bytes; a longer text loses its tail.
void copyText(const std::string& text, char* buffer)
{
    const std::size_t length = std::min<std::size_t>(text.size(), DM_TEXT_BUFFER_SIZE - 1);
    std::memcpy(buffer, text.data(), length);
    buffer[length] = '\0';
}

// The lock lives inside the try, so it is released before the text is recorded. Success records
// nothing, so a code's text keeps its latest failure. Texts carry the function name, as in
// "DmOpen: index 0: no enumeration yet; call DmEnumerate first".
template <typename Work>
int32_t frame(const char* function, Work&& work)
{
    int32_t code = DM_OK;
    std::string text;
    try {
        std::lock_guard lock(libraryMutex);
        work();
        return DM_OK;
    } catch (const DmFailure& failure) {
        code = failure.code;
        text = failure.text;
    } catch (const std::exception& e) {
        code = DM_ERROR_DEVICE;
        text = e.what();
    }
    try {
        texts.record(code, std::string(function) + ": " + text);
    } catch (const std::exception&) {
        // out of memory: the code's general text stays
    }
    return code;
}

void requireOutput(const void* pointer, const char* name)
{
    if (!pointer)
        throw DmFailure{DM_ERROR_INVALID_ARGUMENT, std::string(name) + " is a null pointer"};
}

}  // namespace

extern "C" {

DM_API int32_t DM_CALL DmInitEx(const char* folder)
{
    return frame("DmInitEx", [&] { library.init(folder); });
}

DM_API int32_t DM_CALL DmEnumerate(int32_t filter, int32_t* count)
{
    return frame("DmEnumerate", [&] {
        requireOutput(count, "count");
        *count = library.enumerate(filter);
    });
}

DM_API int32_t DM_CALL DmEnumerateInfo(int32_t index, char* name, int32_t* state, int32_t* extra,
                                       int32_t* vendorId, int32_t* productId)
{
    return frame("DmEnumerateInfo", [&] {
        // The index is checked before the output pointers, so an uninitialised library or a bad
        // index is reported even when outputs are null.
        const dmapi::DeviceLibrary::Entry& e = library.entry(index);
        requireOutput(name, "name");
        requireOutput(state, "state");
        requireOutput(extra, "extra");
        requireOutput(vendorId, "vendorId");
        requireOutput(productId, "productId");
        copyText(e.name, name);
        *state = e.needsFirmware ? DM_STATE_NEEDS_FIRMWARE : DM_STATE_CONFIGURED;
        *extra = static_cast<int32_t>(e.deviceType);
        *vendorId = e.vid;
        *productId = e.pid;
    });
}

DM_API int32_t DM_CALL DmOpen(int32_t index, int32_t* handle)
{
    return frame("DmOpen", [&] {
        requireOutput(handle, "handle");
        *handle = library.open(index);
    });
}

DM_API int32_t DM_CALL DmInt0(int32_t handle, int32_t type, const char* path)
{
    return frame("DmInt0", [&] { library.loadFirmware(handle, type, path); });
}

DM_API int32_t DM_CALL DmClose(int32_t handle)
{
    return frame("DmClose", [&] { library.close(handle); });
}

DM_API int32_t DM_CALL DmDeInit(void)
{
    return frame("DmDeInit", [&] { library.deinit(); });
}

// Runs outside frame and records nothing. For 0 or an unknown code it still writes an explaining
// text but returns DM_ERROR_INVALID_ARGUMENT.
DM_API int32_t DM_CALL DmGetLastErrorText(int32_t result, char* text)
{
    if (!text)
        return DM_ERROR_INVALID_ARGUMENT;
    try {
        std::string found;
        const bool known = texts.lookup(result, found);
        copyText(found, text);
        return known ? DM_OK : DM_ERROR_INVALID_ARGUMENT;
    } catch (const std::exception&) {
        copyText("Out of memory.", text);
        return DM_ERROR_DEVICE;
    }
}

}

/*
 * Keeps, for each failure code, the text of its latest recorded failure, and falls back to a fixed
 * general sentence when none has been recorded. Lookup accepts only codes that have a general
 * sentence, answering 0 and unknown codes with a text of their own and false. Both record and
 * lookup take the instance mutex.
 */
#include "ResultTexts.h"

#include "dmapi.h"

namespace dmapi {

namespace {

const char* generalText(int32_t code)
{
    switch (code) {
    case DM_ERROR_NOT_INITIALISED:
        return "The device library is not initialised: call DmInitEx first.";
    case DM_ERROR_ALREADY_INITIALISED:
        return "The device library is initialised already: call DmDeInit first.";
    case DM_ERROR_NO_HOST:
        return "The simulated host cannot be reached.";
    case DM_ERROR_INVALID_ARGUMENT:
        return "An argument is invalid.";
    case DM_ERROR_INVALID_INDEX:
        return "The index is not in the latest enumeration.";
    case DM_ERROR_DEVICE_GONE:
        return "The board has left the machine.";
    case DM_ERROR_IN_USE:
        return "The board is open elsewhere.";
    case DM_ERROR_INVALID_HANDLE:
        return "The handle is not open.";
    case DM_ERROR_FILE:
        return "The firmware file cannot be read.";
    case DM_ERROR_FIRMWARE_REFUSED:
        return "The board refused the firmware image.";
    case DM_ERROR_DEVICE:
        return "The board failed the request.";
    default:
        return nullptr;
    }
}

}  // namespace

void ResultTexts::record(int32_t code, std::string text)
{
    std::lock_guard lock(mutex);
    latest[code] = std::move(text);
}

bool ResultTexts::lookup(int32_t code, std::string& text) const
{
    const char* general = generalText(code);
    // Knownness is decided by generalText before the map is read, so a text recorded under an
    // unknown code is never returned.
    if (!general) {
        text = code == DM_OK ? "0 is the result of success, not of a failure."
                             : "Unknown result code " + std::to_string(code) + ".";
        return false;
    }
    std::lock_guard lock(mutex);
    auto found = latest.find(code);
    text = found != latest.end() ? found->second : general;
    return true;
}

}  // namespace dmapi

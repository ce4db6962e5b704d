/*
 * Parses a board's settings text into BoardSettings: comma-separated items, an optional leading
 * VID:PID, then key=value pairs. Each value is checked by a small helper that throws
 * std::invalid_argument with a message naming the key and the bad value. A repeated key overwrites
 * the earlier one, pipes included as a whole list. parseNumber is the shared integer parser, also
 * used for the firmware version.
 */
#include "BoardSettings.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

namespace simhost {

namespace {

// Always yields at least one part: "" gives one empty part, "a,,b" gives "a", "", "b", and a
// trailing separator gives an empty last part.
std::vector<std::string> split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end - start));
        if (end == std::string::npos)
            return parts;
        start = end + 1;
    }
}

// Plain hex digits only, no 0x prefix; the digit limit keeps the value in range, so 4 digits give
// at most 0xFFFF.
bool parseHex(const std::string& text, std::size_t maxDigits, uint32_t& value)
{
    if (text.empty() || text.size() > maxDigits)
        return false;
    value = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return false;
        value = value * 16 + static_cast<uint32_t>(digit);
    }
    return true;
}

[[noreturn]] void refuse(const std::string& message)
{
    throw std::invalid_argument(message);
}

int64_t number(const std::string& key, const std::string& value, int64_t min, int64_t max)
{
    int64_t result;
    if (!parseNumber(value, min, max, result))
        refuse("bad " + key + " '" + value + "' (a number from " + std::to_string(min) + " to " +
               std::to_string(max) + ")");
    return result;
}

// The limit counts bytes of the string, not characters of an encoding.
std::string text(const std::string& key, const std::string& value, std::size_t maxLength)
{
    if (value.size() > maxLength)
        refuse(key + " '" + value + "' is longer than " + std::to_string(maxLength) + " characters");
    return value;
}

// Example "81:bulk;02:bulk": ids are up to two hex digits and keep their order, which decides the
// stream pipes. An empty item, such as after a trailing ';', is refused.
std::vector<PipeSettings> parsePipes(const std::string& value)
{
    std::vector<PipeSettings> pipes;
    if (value.empty())
        return pipes;
    for (const std::string& item : split(value, ';')) {
        std::size_t colon = item.find(':');
        uint32_t id;
        // An id whose low seven bits are zero, 00 or 80, is refused.
        if (colon == std::string::npos || !parseHex(item.substr(0, colon), 2, id) || (id & 0x7F) == 0)
            refuse("bad pipe '" + item + "' in pipes '" + value + "'");
        std::string typeName = item.substr(colon + 1);
        win32::PipeType type;
        if (typeName == "bulk")
            type = win32::PipeType::Bulk;
        else if (typeName == "interrupt")
            type = win32::PipeType::Interrupt;
        else if (typeName == "isochronous")
            type = win32::PipeType::Isochronous;
        else
            refuse("bad pipe type '" + typeName + "' in pipes '" + value + "'");
        // Only exact duplicates are refused; 81 and 01 are different ids.
        for (const PipeSettings& pipe : pipes)
            if (pipe.id == id)
                refuse("pipe " + item.substr(0, colon) + " twice in pipes '" + value + "'");
        pipes.push_back({static_cast<uint8_t>(id), type});
    }
    return pipes;
}

// Only lowercase yes or no is accepted.
bool yesNo(const std::string& key, const std::string& value)
{
    if (value != "yes" && value != "no")
        refuse("bad " + key + " '" + value + "' (yes or no)");
    return value == "yes";
}

// Example "04b4:1004" gives vid 0x04B4 and pid 0x1004; a second colon lands in the pid text and
// makes it fail.
bool parseVidPid(const std::string& text, uint16_t& vid, uint16_t& pid)
{
    std::size_t colon = text.find(':');
    uint32_t v, p;
    if (colon == std::string::npos || !parseHex(text.substr(0, colon), 4, v) || !parseHex(text.substr(colon + 1), 4, p))
        return false;
    vid = static_cast<uint16_t>(v);
    pid = static_cast<uint16_t>(p);
    return true;
}

// Example "1.-2" gives 1 and -2; parseNumber also allows hex parts such as "0x7F.0".
void parseFirmware(const std::string& value, BoardSettings& settings)
{
    std::size_t dot = value.find('.');
    int64_t major, minor;
    if (dot == std::string::npos || !parseNumber(value.substr(0, dot), -128, 127, major) ||
        !parseNumber(value.substr(dot + 1), -128, 127, minor))
        refuse("bad fw '" + value + "' (MAJOR.MINOR, each -128 to 127)");
    settings.fwMajor = static_cast<int8_t>(major);
    settings.fwMinor = static_cast<int8_t>(minor);
}

}  // namespace

bool parseNumber(const std::string& text, int64_t min, int64_t max, int64_t& value)
{
    // Twenty characters fit a sign plus every 64-bit magnitude in decimal.
    if (text.empty() || text.size() > 20)
        return false;
    bool negative = text[0] == '-';
    std::string digits = negative ? text.substr(1) : text;
    // strtoull would accept a second sign or leading space, so they are refused here first.
    if (digits.empty() || digits[0] == '-' || digits[0] == '+' || digits[0] == ' ')
        return false;
    int base = digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X') ? 16 : 10;
    const char* begin = digits.c_str() + (base == 16 ? 2 : 0);
    // Rejects input like "0x" or "-x"; a hex letter in decimal passes this check but then leaves
    // *end short of the end.
    if (!std::isxdigit(static_cast<unsigned char>(*begin)))
        return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long magnitude = std::strtoull(begin, &end, base);
    // The magnitude is capped at INT64_MAX so negation cannot overflow, which also leaves
    // INT64_MIN itself unparseable.
    if (errno != 0 || *end != '\0' || magnitude > 0x7FFFFFFFFFFFFFFFull)
        return false;
    value = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
    // On a range miss value has already been written, though false is returned.
    return value >= min && value <= max;
}

BoardSettings parseBoardSettings(const std::string& settingsText)
{
    BoardSettings settings;
    // Empty text gives all defaults.
    if (settingsText.empty())
        return settings;
    std::vector<std::string> items = split(settingsText, ',');
    for (std::size_t i = 0; i < items.size(); ++i) {
        const std::string& item = items[i];
        std::size_t equals = item.find('=');
        if (equals == std::string::npos) {
            // A bare item is taken only first and only with a colon, as VID:PID.
            if (i != 0 || item.find(':') == std::string::npos)
                refuse("bad item '" + item + "' (expected key=value)");
            if (!parseVidPid(item, settings.vid, settings.pid))
                refuse("bad vid:pid '" + item + "'");
            continue;
        }
        std::string key = item.substr(0, equals);
        std::string value = item.substr(equals + 1);
        if (key == "serial") {
            // Unlike the other text keys, serial must not be empty.
            if (value.empty())
                refuse("serial '' is empty");
            settings.serial = text(key, value, 16);
        } else if (key == "derivate") {
            settings.derivateId = static_cast<uint8_t>(number(key, value, 0, 255));
        } else if (key == "derivate-text") {
            settings.derivateText = text(key, value, 31);
        } else if (key == "userid") {
            settings.userId = text(key, value, 64);
        } else if (key == "fw") {
            parseFirmware(value, settings);
        } else if (key == "hwid") {
            settings.hardwareId = value;
        } else if (key == "name") {
            settings.friendlyName = value;
        } else if (key == "description") {
            settings.description = value;
        } else if (key == "driver") {
            settings.driver = value;
        } else if (key == "location") {
            settings.location = value;
        } else if (key == "pipes") {
            settings.pipes = parsePipes(value);
        } else if (key == "max-transfer") {
            settings.maxTransfer = static_cast<uint32_t>(number(key, value, 1, 0xFFFFFFFF));
        } else if (key == "packet") {
            settings.packetSize = static_cast<uint16_t>(number(key, value, 1, 0xFFFF));
        } else if (key == "type") {
            settings.deviceType = static_cast<uint32_t>(number(key, value, 0, INT32_MAX));
        } else if (key == "needs-fw") {
            settings.needsFirmware = yesNo(key, value);
        } else if (key == "boot-id") {
            if (!parseVidPid(value, settings.bootVid, settings.bootPid))
                refuse("bad boot-id '" + value + "' (VID:PID)");
        } else if (key == "hid") {
            settings.hid = yesNo(key, value);
        } else {
            // Unknown keys are refused rather than ignored, so a misspelt key is caught.
            refuse("unknown key '" + key + "' (value '" + value + "')");
        }
    }
    return settings;
}

}  // namespace simhost

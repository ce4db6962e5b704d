/*
 * Builds the board's information memory and answers the controller's vendor control requests on
 * it, on the firmware version and on the FPGA's configuration. A request that matches none of the
 * cases, or fails its own check, returns the default result, which stalls. The caller learns
 * through streamsReset that the bulk streams start over.
 */
#include "Controller.h"

#include <algorithm>
#include <cstring>

namespace simhost {

namespace {

// Field offsets in the information memory. With the lengths the settings keys allow, each field
// ends before the next begins: 0x10+16 = 0x20, 0x21+31 = 0x40, 0x40+64 = 0x80.
constexpr uint32_t serialField = 0x10;
constexpr uint32_t derivateField = 0x20;
constexpr uint32_t userIdField = 0x40;

}  // namespace

InfoMemory makeInfoMemory(const BoardSettings& settings, const std::string& serial)
{
    InfoMemory memory;
    // Bytes that no field covers stay 0xFF, as erased, and no terminator is written after a text.
    memory.fill(0xFF);
    std::copy(serial.begin(), serial.end(), memory.begin() + serialField);
    memory[derivateField] = settings.derivateId;
    std::copy(settings.derivateText.begin(), settings.derivateText.end(), memory.begin() + derivateField + 1);
    std::copy(settings.userId.begin(), settings.userId.end(), memory.begin() + userIdField);
    return memory;
}

Controller::Controller(int8_t fwMajor, int8_t fwMinor, const InfoMemory& info)
    : fwMajor(fwMajor), fwMinor(fwMinor), info(info)
{
}

ControlResult Controller::request(const SetupPacket& setup, const std::string& outData, uint32_t inLength,
                                  Fpga& fpga)
{
    ControlResult result;
    const bool in = (setup.requestType & 0x80) != 0;
    if ((setup.requestType & 0x7F) != 0x40)  // only vendor requests to the device
        return result;
    // Sends at most what the IN request asked for, so a 1-byte request for the version gets only
    // the major.
    auto answer = [&](const uint8_t* data, std::size_t available) {
        std::size_t n = std::min<std::size_t>(inLength, available);
        result.in.assign(reinterpret_cast<const char*>(data), n);
        result.transferred = static_cast<uint32_t>(n);
        result.stalled = false;
    };
    switch (setup.request) {
    case 2:
        if (in && setup.value == 4) {
            const uint8_t version[4] = {uint8_t(fwMajor), uint8_t(fwMinor), 0, 0};
            answer(version, sizeof(version));
        }
        break;
    case 4:
        if (in) {
            result.streamsReset = true;
            uint8_t status = fpga.startConfiguration();
            answer(&status, 1);
        }
        break;
    case 5:
        if (in) {
            // Only an end that actually finishes a load resets the streams.
            result.streamsReset = fpga.configuring();
            uint8_t status = fpga.endConfiguration();
            answer(&status, 1);
        }
        break;
    case 6:
        if (!in) {
            result.streamsReset = true;
            result.stalled = false;
        }
        break;
    case 7:
        if (!in && setup.value + outData.size() <= infoMemorySize) {
            InfoMemory changed = info;
            std::memcpy(changed.data() + setup.value, outData.data(), outData.size());
            if (infoObserver)
                infoObserver(changed);  // a change that cannot be kept fails, and is not made
            info = changed;
            result.transferred = static_cast<uint32_t>(outData.size());
            result.stalled = false;
        }
        break;
    case 8:
        // A read must fit whole: offset 0x70 with 0x20 bytes asked for stalls rather than being
        // cut short.
        if (in && setup.value + uint64_t(inLength) <= infoMemorySize)
            answer(info.data() + setup.value, inLength);
        break;
    default:
        break;
    }
    return result;
}

}  // namespace simhost

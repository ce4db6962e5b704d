// A board whose USB controller came up without firmware: it answers nothing but a firmware
// download. An image that it accepts makes it a configured board of the same serial number (the
// host swaps the one for the other, as the board re-enumerates on the bus). Nothing of a
// downloaded image is kept: the next attach needs firmware again.
#pragma once

#include "BoardSettings.h"

#include <cstdint>
#include <stdexcept>
#include <string>

namespace simhost {

// The board refused a firmware image; what() names the fault.
class FirmwareRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class UnconfiguredBoard {
public:
    UnconfiguredBoard(BoardSettings settings, std::string serial, uint32_t ordinal)
        : boardSettings(std::move(settings)), boardSerial(std::move(serial)), attachOrdinal(ordinal)
    {
    }

    const BoardSettings& settings() const { return boardSettings; }
    const std::string& serial() const { return boardSerial; }
    // The attach count when it came: the configured board keeps its port.
    uint32_t ordinal() const { return attachOrdinal; }

    // Checks an image file handed over for device type deviceType and gives the settings of the
    // board that runs it. Throws FirmwareRefused: a type other than the board's, in the call or
    // in the image, or a file that is not a sound image.
    BoardSettings accept(uint32_t deviceType, const std::string& file) const;

private:
    const BoardSettings boardSettings;
    const std::string boardSerial;
    const uint32_t attachOrdinal;
};

}  // namespace simhost

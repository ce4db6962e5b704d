/*
 * Checks a firmware download against the board's device type twice: first the type the caller
 * asked for, then the type the parsed image declares. On success it gives a copy of the board's
 * settings that no longer needs firmware, with the board's serial and the image's firmware
 * version.
 */
#include "UnconfiguredBoard.h"

#include "FirmwareImage.h"

namespace simhost {

BoardSettings UnconfiguredBoard::accept(uint32_t deviceType, const std::string& file) const
{
    const std::string board = std::to_string(boardSettings.deviceType);
    // The requested type is checked before the file is parsed, so a wrong-type request is refused
    // without reading the image.
    if (deviceType != boardSettings.deviceType)
        throw FirmwareRefused("wrong device type: firmware for type " + std::to_string(deviceType) +
                              " was asked for, the board is type " + board);
    FirmwareImage image;
    try {
        image = parseFirmwareImage(file);
    } catch (const std::invalid_argument& e) {
        throw FirmwareRefused(e.what());
    }
    if (image.deviceType != boardSettings.deviceType)
        throw FirmwareRefused("wrong device type: the image is for type " + std::to_string(image.deviceType) +
                              ", the board is type " + board);
    BoardSettings configured = boardSettings;
    configured.needsFirmware = false;
    configured.serial = boardSerial;
    configured.fwMajor = image.fwMajor;
    configured.fwMinor = image.fwMinor;
    return configured;
}

}  // namespace simhost

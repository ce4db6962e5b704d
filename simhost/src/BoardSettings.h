// A board as a test or a config file describes it, in the short form
//   [VID:PID,]key=value,key=value...
//
// Default board (every key left out):
//   2a9d:7e41, serial "OX7E41A0000001" (further boards without a serial count up:
//   OX7E41A0000002, ...), derivate 3 "VKA12-S", user id empty (field erased), firmware 1.4,
//   friendly name "Orvex FPGA Board", description "Orvex USB FPGA Board",
//   hardware id "USB\VID_2A9D&PID_7E41&REV_0001" then "USB\VID_2A9D&PID_7E41",
//   driver "{88bae032-5a81-49f0-bc3d-a4ff138216d6}\000N" and location "Port_#000N.Hub_#0002"
//   (N counts the boards attached to the host), pipes bulk OUT 0x02 and bulk IN 0x86,
//   max transfer size 2 MiB (0x200000), max packet size 1024.
//
// Keys: serial (<= 16 chars), derivate (0..255), derivate-text (<= 31), userid (<= 64),
// fw=MAJOR.MINOR (each -128..127), hwid (first hardware id string), name, description, driver,
// location (for these five an empty value leaves the property out), pipes=ID:TYPE;... (TYPE bulk,
// interrupt or isochronous; `pipes=` gives none), max-transfer=N, packet=N, type=N (device type
// code, 0..2147483647, default 1).
//
// A board that comes up without controller firmware: needs-fw=yes. Until a firmware image of its
// device type is loaded it shows its boot ids (boot-id=VID:PID, default 2a9d:7e40) on the USB
// device interface class only, and with hid=yes also on the HID class; the firmware version
// afterwards is the image's.
#pragma once

#include "Win32Codes.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace simhost {

struct PipeSettings {
    uint8_t id;
    win32::PipeType type;

    bool in() const { return (id & 0x80) != 0; }
    bool operator==(const PipeSettings& o) const { return id == o.id && type == o.type; }
};

struct BoardSettings {
    uint16_t vid = 0x2A9D;
    uint16_t pid = 0x7E41;
    std::optional<std::string> serial;  // none: the host picks the next free default serial
    uint8_t derivateId = 3;
    std::string derivateText = "VKA12-S";
    std::string userId;
    int8_t fwMajor = 1;
    int8_t fwMinor = 4;
    // none: the default; an empty text: the property is absent.
    std::optional<std::string> hardwareId, friendlyName, description, driver, location;
    std::vector<PipeSettings> pipes = {{0x02, win32::PipeType::Bulk}, {0x86, win32::PipeType::Bulk}};
    uint32_t maxTransfer = 0x200000;
    uint16_t packetSize = 1024;
    uint32_t deviceType = 1;
    bool needsFirmware = false;
    uint16_t bootVid = 0x2A9D;
    uint16_t bootPid = 0x7E40;
    bool hid = false;
};

// Throws std::invalid_argument naming the bad item, e.g. "bad vid:pid 'zz'".
BoardSettings parseBoardSettings(const std::string& text);

// "0x" hex or decimal, the whole text; false when it is not a number in [min, max].
bool parseNumber(const std::string& text, int64_t min, int64_t max, int64_t& value);

}  // namespace simhost

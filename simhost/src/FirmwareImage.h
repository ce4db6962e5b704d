// Controller firmware image files, a format of our own (every number little-endian):
//   offset  0  magic "OXFW"
//           4  u32 device type code the firmware is made for
//           8  i8 major, i8 minor: the firmware version that the board reports once it runs it
//          10  u16 0
//          12  u32 payload length
//          16  u32 CRC-32 (zlib's) of the payload
//          20  the payload, and nothing after it
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace simhost {

struct FirmwareImage {
    uint32_t deviceType = 0;
    int8_t fwMajor = 0;
    int8_t fwMinor = 0;
    std::string payload;
};

constexpr std::size_t firmwareHeaderSize = 20;
// What the controller's program memory holds.
constexpr std::size_t firmwarePayloadLimit = 512 * 1024;

std::string makeFirmwareImage(const FirmwareImage& image);

// Throws std::invalid_argument naming the fault: a short file, a bad magic, a payload larger than
// the controller holds, bytes after the payload, a CRC mismatch.
FirmwareImage parseFirmwareImage(const std::string& file);

// A payload of that size, the same bytes for the same seed.
std::string makeFirmwarePayload(std::size_t size, uint32_t seed);

}  // namespace simhost

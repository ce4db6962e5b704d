/*
 * Writes and reads the controller firmware image format: a 20-byte little-endian header carrying a
 * CRC-32 of the payload, followed by the payload. Parsing checks the parts in a fixed order, so
 * each rejected file gets one specific message. makeFirmwarePayload supplies repeatable payload
 * bytes for tests.
 */
#include "FirmwareImage.h"

#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace simhost {

namespace {

constexpr char magic[4] = {'O', 'X', 'F', 'W'};

// Little-endian: 0x11223344 becomes the bytes 44 33 22 11.
void putU32(std::string& out, std::size_t at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out[at + i] = static_cast<char>(value >> (8 * i));
}

uint32_t getU32(const std::string& in, std::size_t at)
{
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i)
        value |= uint32_t(static_cast<uint8_t>(in[at + i])) << (8 * i);
    return value;
}

uint32_t crc32Of(const std::string& bytes)
{
    // zlib takes the length as uInt: feed it in pieces that fit.
    uLong crc = crc32(0L, Z_NULL, 0);
    // Pieces of 1 GiB keep each length within uInt, and chaining the running value gives the CRC
    // of the whole.
    for (std::size_t done = 0; done < bytes.size();) {
        const std::size_t piece = std::min<std::size_t>(bytes.size() - done, 1u << 30);
        crc = crc32(crc, reinterpret_cast<const Bytef*>(bytes.data() + done), static_cast<uInt>(piece));
        done += piece;
    }
    return static_cast<uint32_t>(crc);
}

std::string hex(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08X", value);
    return text;
}

}  // namespace

std::string makeFirmwareImage(const FirmwareImage& image)
{
    // The zero-filled header leaves bytes 10 and 11 at 0, as the format wants.
    std::string file(firmwareHeaderSize, '\0');
    std::memcpy(file.data(), magic, sizeof(magic));
    putU32(file, 4, image.deviceType);
    file[8] = static_cast<char>(image.fwMajor);
    file[9] = static_cast<char>(image.fwMinor);
    putU32(file, 12, static_cast<uint32_t>(image.payload.size()));
    putU32(file, 16, crc32Of(image.payload));
    return file + image.payload;
}

FirmwareImage parseFirmwareImage(const std::string& file)
{
    if (file.size() < firmwareHeaderSize)
        throw std::invalid_argument("short file: " + std::to_string(file.size()) + " bytes, the header alone takes " +
                                    std::to_string(firmwareHeaderSize));
    if (std::memcmp(file.data(), magic, sizeof(magic)) != 0)
        throw std::invalid_argument("bad magic: not a firmware image");
    FirmwareImage image;
    image.deviceType = getU32(file, 4);
    image.fwMajor = static_cast<int8_t>(file[8]);
    image.fwMinor = static_cast<int8_t>(file[9]);
    const uint32_t length = getU32(file, 12);
    // The size check above keeps this subtraction from wrapping.
    const std::size_t present = file.size() - firmwareHeaderSize;
    // The limit is checked before the length is compared with the file, so an announced 600 KiB
    // payload reports the program memory whatever the file holds.
    if (length > firmwarePayloadLimit)
        throw std::invalid_argument("payload of " + std::to_string(length) + " bytes is larger than the controller's " +
                                    std::to_string(firmwarePayloadLimit) + "-byte program memory");
    if (present < length)
        throw std::invalid_argument("short file: the header announces " + std::to_string(length) +
                                    " payload bytes, the file holds " + std::to_string(present));
    if (present > length)
        throw std::invalid_argument(std::to_string(present - length) + " bytes after the " + std::to_string(length) +
                                    "-byte payload");
    // The lengths now agree, so the rest of the file is exactly the payload.
    image.payload = file.substr(firmwareHeaderSize);
    const uint32_t expected = getU32(file, 16);
    const uint32_t actual = crc32Of(image.payload);
    if (expected != actual)
        throw std::invalid_argument("CRC-32 mismatch: the header says " + hex(expected) + ", the payload has " +
                                    hex(actual));
    return image;
}

std::string makeFirmwarePayload(std::size_t size, uint32_t seed)
{
    std::string payload(size, '\0');
    // Each byte is the top eight bits of the state after one xorshift step, so equal seeds give
    // equal payloads.
    uint32_t state = seed * 2654435761u + 1;  // xorshift32, never started from 0
    for (char& byte : payload) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<char>(state >> 24);
    }
    return payload;
}

}  // namespace simhost

/*
 * Wraps wire-protocol calls into the device steps the server tests need: each is one request and
 * one answer on the single connection, with code zero for success. Requests are built field by
 * field with wire::Writer, and answers are read back with wire::Reader in the order the server
 * sends them. configure sends a small bitstream on bulk pipe 0x02 between two control requests.
 * The block helpers frame register writes and reads as 8 KiB command units on that pipe and read
 * the replies from pipe 0x86.
 */
#include "TestClient.h"

#include "Designs.h"

#include <chrono>
#include <cstring>
#include <thread>

namespace simhost::testing {

using wire::Op;

std::string boardPath(const std::string& serial)
{
    return "\\\\?\\usb#vid_2a9d&pid_7e41#" + serial + "#{3b9fb65e-45c1-4431-8971-a8b652c4b818}";
}

bool eventually(const std::function<bool()>& condition)
{
    // Tries up to 1000 times, 10 ms apart (about ten seconds), then once more after the final
    // sleep.
    for (int i = 0; i < 1000; ++i) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

uint32_t TestClient::classDevs(const uint8_t* guid)
{
    return code(Op::ClassDevs, wire::Writer().raw(guid, 16).u32(0x12));
}

uint32_t TestClient::open(const std::string& path)
{
    return code(Op::OpenDevice, wire::Writer().str(path).u32(0xC0000000).u32(3));
}

uint32_t TestClient::openAndInitialize(const std::string& serial)
{
    // A nonzero open error is returned as is, and initialization is skipped.
    if (uint32_t error = open(boardPath(serial)))
        return error;
    return code(Op::WinUsbInitialize);
}

Transfer TestClient::write(uint8_t pipe, const std::string& bytes)
{
    wire::Writer request;
    request.u8(pipe).u32(static_cast<uint32_t>(bytes.size())).raw(bytes.data(), bytes.size());
    wire::Answer answer = call(Op::WritePipe, request);
    return {answer.code, wire::Reader(answer.payload).u32(), {}};
}

Transfer TestClient::read(uint8_t pipe, uint32_t length)
{
    wire::Answer answer = call(Op::ReadPipe, wire::Writer().u8(pipe).u32(length));
    Transfer result{answer.code};
    if (answer.code == 0) {
        wire::Reader in(answer.payload);
        result.count = in.u32();
        result.data.assign(in.take(result.count), result.count);
    }
    return result;
}

Transfer TestClient::control(uint8_t requestType, uint8_t request, uint16_t value, uint16_t length,
                             const std::string& out)
{
    wire::Writer payload;
    // The fields are the request type, the request, the value, a zero index, the length as 16 bits
    // and again as 32 bits, then the OUT bytes.
    payload.u8(requestType).u8(request).u16(value).u16(0).u16(length).u32(length).str(out);
    wire::Answer answer = call(Op::ControlTransfer, payload);
    Transfer result{answer.code};
    if (answer.code == 0) {
        wire::Reader in(answer.payload);
        result.data = in.str();
        result.count = in.u32();
    }
    return result;
}

uint32_t TestClient::setPolicy(uint8_t pipe, uint32_t policy, const std::string& value)
{
    return code(Op::SetPipePolicy, wire::Writer().u8(pipe).u32(policy).str(value));
}

uint32_t TestClient::setTimeout(uint8_t pipe, uint32_t ms)
{
    return setPolicy(pipe, 3, std::string(reinterpret_cast<const char*>(&ms), 4));
}

int TestClient::configure(uint32_t designWord)
{
    // Any reply other than the single byte 1, including a failed call, gives -1 before any
    // bitstream is sent.
    if (control(0xC0, 4, 0, 1).data != "\x01")
        return -1;
    // The stream is 100 bytes of 0xFF, then four fixed bytes and the design word high byte first,
    // each tail byte bit-reversed, for 108 bytes in all.
    std::string stream(100, '\xFF');
    const uint8_t tail[] = {0xAA, 0x99, 0x55, 0x66, uint8_t(designWord >> 24), uint8_t(designWord >> 16),
                            uint8_t(designWord >> 8), uint8_t(designWord)};
    for (uint8_t b : tail)
        stream += static_cast<char>(designs::reverseBits(b));
    write(0x02, stream);
    Transfer done = control(0xC0, 5, 0, 1);
    return done.code == 0 ? done.data.at(0) : -1;
}

std::string TestClient::commandUnit(bool write, uint32_t length, uint32_t address)
{
    std::string unit(8192, '\0');
    // A 2-byte write gives 0xC0000002 and a 3-byte read gives 0x40000003; a length of 2^30 or more
    // would reach the flag bits.
    uint32_t word0 = length | 1u << 30 | (write ? 1u << 31 : 0);
    std::memcpy(unit.data(), &word0, 4);
    std::memcpy(unit.data() + 4, &address, 4);
    return unit;
}

std::string TestClient::blockWrite(uint32_t address, const std::string& data)
{
    std::string bytes = commandUnit(true, static_cast<uint32_t>(data.size()), address) + data;
    // Pads with zeros to whole 8192-byte units after the command unit, so 2 bytes give 16384 and
    // empty data gives 8192.
    bytes.resize(8192 + (data.size() + 8191) / 8192 * 8192);
    return bytes;
}

Transfer TestClient::writeBlock(uint32_t address, const std::string& data)
{
    return write(0x02, blockWrite(address, data));
}

Transfer TestClient::readBlock(uint32_t address, uint32_t length)
{
    Transfer sent = write(0x02, commandUnit(false, length, address));
    if (sent.code != 0)
        return sent;
    // Reads whole units, so a length of 3 asks for 8192 bytes.
    return read(0x86, (length + 8191) / 8192 * 8192);
}

}  // namespace simhost::testing

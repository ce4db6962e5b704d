// A raw wire-protocol client for the server tests: one connection, one call at a time.
#pragma once

#include "Client.h"

#include <functional>
#include <string>

namespace simhost::testing {

std::string boardPath(const std::string& serial);

// Asks until it holds (the server acts on a closed connection a moment after the client).
bool eventually(const std::function<bool()>& condition);

struct Transfer {
    uint32_t code = 0;
    uint32_t count = 0;
    std::string data;
};

class TestClient {
public:
    explicit TestClient(const std::string& socketPath) : client(socketPath) {}

    wire::Answer call(wire::Op op, const wire::Writer& payload = {}) { return client.call(op, payload.bytes); }
    uint32_t code(wire::Op op, const wire::Writer& payload = {}) { return call(op, payload).code; }

    uint32_t classDevs(const uint8_t* guid);
    uint32_t open(const std::string& path);
    // OpenDevice and WinUsbInitialize.
    uint32_t openAndInitialize(const std::string& serial = "OX7E41A0000001");
    Transfer write(uint8_t pipe, const std::string& bytes);
    Transfer read(uint8_t pipe, uint32_t length);
    Transfer control(uint8_t requestType, uint8_t request, uint16_t value, uint16_t length,
                     const std::string& out = {});
    uint32_t setPolicy(uint8_t pipe, uint32_t policy, const std::string& value);
    uint32_t setTimeout(uint8_t pipe, uint32_t ms);
    // Configures the FPGA with a small bitstream naming the design; returns the Done byte.
    int configure(uint32_t designWord);
    // The 8 KiB unit of a block command (incrementing addresses).
    static std::string commandUnit(bool write, uint32_t length, uint32_t address);
    // The OUT bytes of a block write: its command unit and its data, padded to whole units.
    static std::string blockWrite(uint32_t address, const std::string& data);
    // A register write and read through the bulk pipes.
    Transfer writeBlock(uint32_t address, const std::string& data);
    Transfer readBlock(uint32_t address, uint32_t length);

    wire::Client client;
};

}  // namespace simhost::testing

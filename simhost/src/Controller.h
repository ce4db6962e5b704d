// The board's USB controller as its firmware answers vendor requests: firmware version, the
// information memory, and the FPGA's configuration and reset pins.
#pragma once

#include "BoardSettings.h"
#include "Fpga.h"

#include <array>
#include <cstdint>
#include <functional>
#include <string>

namespace simhost {

constexpr std::size_t infoMemorySize = 0x80;
using InfoMemory = std::array<uint8_t, infoMemorySize>;
InfoMemory makeInfoMemory(const BoardSettings& settings, const std::string& serial);

struct SetupPacket {
    uint8_t requestType;
    uint8_t request;
    uint16_t value;
    uint16_t index;
    uint16_t length;
};

struct ControlResult {
    bool stalled = true;
    std::string in;  // IN data
    uint32_t transferred = 0;
    bool streamsReset = false;  // the bulk streams start over (the FPGA was reset or reconfigured)
};

class Controller {
public:
    Controller(int8_t fwMajor, int8_t fwMinor, const InfoMemory& info);

    // outData: the data stage of an OUT request; inLength: the bytes an IN request asks for.
    ControlResult request(const SetupPacket& setup, const std::string& outData, uint32_t inLength, Fpga& fpga);

    const InfoMemory& infoMemory() const { return info; }
    // Called whenever request 7 changes the information memory, before the change takes effect;
    // an exception from it fails the request and leaves the memory as it was.
    void setInfoObserver(std::function<void(const InfoMemory&)> observer) { infoObserver = std::move(observer); }

private:
    const int8_t fwMajor;
    const int8_t fwMinor;
    InfoMemory info;
    std::function<void(const InfoMemory&)> infoObserver;
};

}  // namespace simhost

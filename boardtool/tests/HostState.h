// What the simulated host of a GUI test knows about its boards, read past the programs under test.
#pragma once

#include <SimHost.h>

#include <QByteArray>

#include <cstdint>
#include <sstream>
#include <string>

// "in use" or "free" as the host's list shows the board, "missing" when it is not attached.
inline std::string boardUse(simhost::testing::SimHost& host, const std::string& serial)
{
    std::istringstream lines(host.control("list"));
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(serial + " ", 0) == 0)
            return line.find(" in use ") != std::string::npos ? "in use" : "free";
    return "missing";
}

// size bytes of the first board's flash from offset on.
inline QByteArray flashBytes(simhost::testing::SimHost& host, uint32_t offset, uint32_t size)
{
    QByteArray bytes(static_cast<int>(size), '\0');
    auto board = host.host().host().find(host.host().host().snapshot().at(0).path);
    board->withFlash([&](const simhost::Flash& flash) {
        flash.read(offset, reinterpret_cast<uint8_t*>(bytes.data()), size);
    });
    return bytes;
}

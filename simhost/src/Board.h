// One virtual board: the USB controller (Controller.h) with its pipes, the FPGA behind it (Fpga.h)
// and its configuration flash (Flash.h). The board carries the block commands of the OUT stream to
// the FPGA's design and queues the design's answers for the IN pipe; one lock guards all parts.
#pragma once

#include "BoardSettings.h"
#include "Controller.h"
#include "Flash.h"
#include "Fpga.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace simhost {

struct RegValue {
    uint32_t type;
    std::string bytes;  // as stored, terminators included
};

// What the device tree shows of a board; fixed when it attaches.
struct BoardIdentity {
    uint16_t vid = 0;
    uint16_t pid = 0;
    std::string serial;
    std::string path;
    std::string instanceId;
    std::map<uint32_t, RegValue> properties;  // a missing entry is an absent property
    std::vector<PipeSettings> pipes;
    uint32_t maxTransfer = 0;
    uint16_t packetSize = 0;
    int8_t fwMajor = 0;
    int8_t fwMinor = 0;

    const PipeSettings* pipe(uint8_t id) const;
    // The pipes that carry the OUT stream and the IN data: the first bulk pipe of each direction.
    const PipeSettings* streamPipe(bool in) const;
};

class Board {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr uint32_t transferUnit = 8192;

    // flash: the configuration flash as the state folder kept it, or an erased one; flashBacking:
    // where its changes are kept (none: nowhere).
    Board(BoardIdentity identity, const InfoMemory& info, PagedMemory flash,
          std::unique_ptr<FlashBacking> flashBacking = nullptr);

    const BoardIdentity& identity() const { return id; }

    // outData: the data stage of an OUT request; inLength: the bytes an IN request asks for.
    ControlResult controlTransfer(const SetupPacket& setup, const std::string& outData, uint32_t inLength);

    // The OUT stream: parsed the same whatever the sizes of the pieces. A block whose change the
    // board cannot keep (a state file that cannot be written) is dropped whole and the rest taken;
    // then the first such failure is thrown.
    void writeOut(const uint8_t* data, std::size_t size);

    enum class ReadResult { Data, Timeout, Detached, Cancelled };
    // Waits up to timeoutMs (0: forever) for IN data that is ready and appends at most maxBytes of
    // it to out, as spans of the design's memory (taken when the read command arrived, not copied).
    // cancelled() is asked now and then while waiting (the client went away).
    ReadResult readIn(std::size_t maxBytes, uint32_t timeoutMs, const std::function<bool()>& cancelled,
                      Spans& out);
    // IN bytes that a read could take right now.
    std::size_t readyInBytes() const;

    void resetOutPipe();
    void resetInPipe();
    // Both: the transfers of a handle end with it, so its half-sent command and its unread IN
    // data never reach the next program that opens the board.
    void resetPipes();

    void detach();
    bool isDetached() const;

    void setSignalLow(bool initB, bool low);
    void setEraseTime(std::chrono::milliseconds perSector);
    // Called (under the board's lock) whenever request 7 changes the information memory, before
    // the change takes effect: a change that it cannot keep (it throws) fails the request.
    void setInfoObserver(std::function<void(const InfoMemory&)> observer);

    FpgaState fpgaState() const;
    uint64_t bitstreamBytes() const;
    InfoMemory infoMemory() const;
    // Runs f with the flash, under the board's lock.
    void withFlash(const std::function<void(const Flash&)>& f) const;

private:
    enum class OutState { Command, WriteData };

    // The answer of one read command: its spans are taken from the front as reads ask for them.
    struct InEntry {
        Clock::time_point readyAt;
        Spans spans;
        std::size_t next = 0;  // first span not yet taken whole
    };

    void startCommand();
    // A failure of the design drops the rest of the block; refusal keeps the first of the write.
    void takeWriteData(const uint8_t* data, std::size_t size, std::exception_ptr& refusal);
    void queueRead(uint32_t address, uint32_t length, bool incrementing);
    void resetStreams();
    bool readyFront(Clock::time_point now) const;

    const BoardIdentity id;

    mutable std::mutex mutex;  // guards everything below
    std::condition_variable inReady;  // IN data queued, erase time passed, or board detached

    Flash flash;
    Fpga fpga{flash};
    Controller controller;
    bool detached = false;

    // OUT stream parser
    OutState outState = OutState::Command;
    uint32_t unitFill = 0;
    std::array<uint8_t, 8> header{};
    uint32_t blockAddress = 0;
    uint32_t blockLength = 0;
    bool blockIncrementing = true;
    bool blockRefused = false;  // the design refused the block: the rest of its data is swallowed
    uint32_t dataTotal = 0;
    uint32_t dataPos = 0;

    std::deque<InEntry> inQueue;
};

}  // namespace simhost

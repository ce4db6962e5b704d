/*
 * Simulates one board's data path: control requests go to the controller, OUT bytes are parsed
 * into block commands for the FPGA, and read commands queue answers that IN reads drain. The OUT
 * stream is cut into 8192-byte units whose first 8 bytes form a command header; a write command is
 * followed by its data padded to whole units. Each read command becomes an InEntry of spans that
 * is hidden until its ready time and consumed in order by readIn. One mutex guards all state, and
 * the condition variable wakes readers on new data or detach.
 */
#include "Board.h"

#include <algorithm>
#include <cstring>
#include <exception>

namespace simhost {

namespace {

constexpr auto waitSlice = std::chrono::milliseconds(50);  // how often a waiting read asks cancelled()

// Reads little-endian regardless of host byte order.
uint32_t le32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Example: 1 becomes 8192, 8192 stays 8192, 8193 becomes 16384; the callers pass lengths from a
// 24-bit field, so the addition cannot wrap.
uint32_t roundUpToUnit(uint32_t length)
{
    return (length + Board::transferUnit - 1) / Board::transferUnit * Board::transferUnit;
}

}  // namespace

// Returns the first pipe with that id, or nullptr when none matches.
const PipeSettings* BoardIdentity::pipe(uint8_t pipeId) const
{
    for (const PipeSettings& p : pipes)
        if (p.id == pipeId)
            return &p;
    return nullptr;
}

// Interrupt and isochronous pipes are skipped, so the answer depends on the order of the
// configured pipes.
const PipeSettings* BoardIdentity::streamPipe(bool in) const
{
    for (const PipeSettings& p : pipes)
        if (p.type == win32::PipeType::Bulk && p.in() == in)
            return &p;
    return nullptr;
}

// Class member order constructs id and flash before fpga and controller, which use them.
Board::Board(BoardIdentity identity, const InfoMemory& info, PagedMemory flashMemory,
             std::unique_ptr<FlashBacking> flashBacking)
    : id(std::move(identity)), flash(std::move(flashMemory), std::move(flashBacking)),
      controller(id.fwMajor, id.fwMinor, info)
{
}

ControlResult Board::controlTransfer(const SetupPacket& setup, const std::string& outData, uint32_t inLength)
{
    std::lock_guard lock(mutex);
    // The stream reset happens under the same lock, so no OUT write or IN read can slip in
    // between.
    ControlResult result = controller.request(setup, outData, inLength, fpga);
    if (result.streamsReset)
        resetStreams();
    return result;
}

// Callers hold the mutex; waiting readers are not woken, they simply find the queue empty.
void Board::resetStreams()
{
    outState = OutState::Command;
    unitFill = 0;
    inQueue.clear();
}

void Board::writeOut(const uint8_t* data, std::size_t size)
{
    std::lock_guard lock(mutex);
    // While configuring, every OUT byte goes to the bitstream unparsed, whatever command state was
    // pending.
    if (fpga.configuring()) {
        fpga.takeBitstream(data, size);
        return;
    }
    std::exception_ptr refusal;  // of the first block the design refused; the stream goes on past it
    // Parser state lives in members, so a command split over several calls parses exactly as one
    // call would.
    while (size > 0) {
        if (outState == OutState::WriteData) {
            std::size_t n = std::min<std::size_t>(size, dataTotal - dataPos);
            takeWriteData(data, n, refusal);
            data += n;
            size -= n;
            continue;
        }
        // Only the header's 8 bytes are kept; the rest of the unit is read past and ignored.
        std::size_t n = std::min<std::size_t>(size, transferUnit - unitFill);
        if (unitFill < header.size()) {
            std::size_t h = std::min<std::size_t>(n, header.size() - unitFill);
            std::memcpy(header.data() + unitFill, data, h);
        }
        unitFill += static_cast<uint32_t>(n);
        data += n;
        size -= n;
        // Example: a write of 8 bytes then one of 8184 completes the unit on the second call and
        // runs its command.
        if (unitFill == transferUnit) {
            unitFill = 0;
            startCommand();
        }
    }
    // Thrown only after the whole buffer is consumed, so the parser is never left mid-piece.
    if (refusal)
        std::rethrow_exception(refusal);
}

void Board::startCommand()
{
    // Header layout: bits 0-23 of word 0 are the length, bit 30 selects incrementing addresses,
    // bit 31 marks a write; word 1 is the address.
    uint32_t word0 = le32(header.data());
    uint32_t address = le32(header.data() + 4);
    uint32_t length = word0 & 0xFFFFFF;
    bool incrementing = (word0 & (1u << 30)) != 0;
    // A read carries no data, so the next unit is again a command.
    if ((word0 & (1u << 31)) == 0) {
        queueRead(address, length, incrementing);
        return;
    }
    blockAddress = address;
    blockLength = length;
    blockIncrementing = incrementing;
    blockRefused = false;
    // Data is padded to whole units: a 16-byte write expects 8192 data bytes, of which only the
    // first 16 reach the design.
    dataTotal = roundUpToUnit(length);
    dataPos = 0;
    // A block without data has nothing for the design.
    outState = dataTotal == 0 ? OutState::Command : OutState::WriteData;
}

void Board::takeWriteData(const uint8_t* data, std::size_t size, std::exception_ptr& refusal)
{
    // The stream moves past the bytes before the design takes them, so that a change the design
    // refuses drops only this block: the rest of its data is swallowed, the next command obeyed.
    const uint32_t at = dataPos;
    dataPos += static_cast<uint32_t>(size);
    const bool last = dataPos == dataTotal;
    if (last)
        outState = OutState::Command;
    if (blockRefused)
        return;
    try {
        // Bytes past blockLength are padding and never reach the design.
        if (at < blockLength) {
            std::size_t useful = std::min<std::size_t>(size, blockLength - at);
            if (blockIncrementing) {
                fpga.write(uint64_t(blockAddress) + at, data, useful);
            } else {
                for (std::size_t i = 0; i < useful; ++i)
                    fpga.write(uint64_t(blockAddress) + (at + i) % 4, data + i, 1);
            }
        }
        // A zero-length block never gets here, since startCommand leaves the parser in Command
        // state.
        if (last)
            fpga.blockWritten(blockAddress, blockLength);
    } catch (const std::exception&) {
        // Later pieces of this block then return early; refusal keeps only the first failure of
        // the whole writeOut call.
        blockRefused = true;
        if (!refusal)
            refusal = std::current_exception();
    }
}

void Board::queueRead(uint32_t address, uint32_t length, bool incrementing)
{
    // Such a read command gets no answer at all, so a reader waiting for it times out.
    if (fpga.state() == FpgaState::None || length == 0)
        return;
    // The entry stays invisible to readers until readyAt.
    InEntry entry{fpga.readyAt(address), {}};
    if (incrementing) {
        // Spans point into the design's memory instead of copying it.
        fpga.spans(address, length, entry.spans);
    } else {
        // A fixed address repeats one word: the pattern buffer is capped at a page and reused, so
        // three pages of length make three spans sharing one buffer.
        uint8_t word[4];
        fpga.read(address, word, sizeof(word));
        auto pattern = std::make_shared<std::vector<uint8_t>>(
            std::min<std::size_t>((length + 3) / 4 * 4, PagedMemory::pageSize));
        for (std::size_t i = 0; i < pattern->size(); ++i)
            (*pattern)[i] = word[i % 4];
        for (std::size_t left = length, n; left > 0; left -= n) {
            n = std::min(left, pattern->size());
            entry.spans.push_back({pattern, pattern->data(), n});
        }
    }
    // Pads the answer to whole units: length 10 gets 8182 zero bytes.
    appendZeros(roundUpToUnit(length) - length, entry.spans);
    inQueue.push_back(std::move(entry));
    inReady.notify_all();
}

// Only the front counts, so answers leave in command order even if a later one became ready first.
bool Board::readyFront(Clock::time_point now) const
{
    return !inQueue.empty() && inQueue.front().readyAt <= now;
}

Board::ReadResult Board::readIn(std::size_t maxBytes, uint32_t timeoutMs,
                                const std::function<bool()>& cancelled, Spans& out)
{
    std::unique_lock lock(mutex);
    // Timeout 0 uses the largest time point, so the wait never ends by timeout.
    const auto deadline = timeoutMs == 0 ? Clock::time_point::max()
                                         : Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
        // Checked before data, so a detached board returns nothing more, even if data is queued.
        if (detached)
            return ReadResult::Detached;
        auto now = Clock::now();
        // With maxBytes 0 this never returns Data; the call waits until cancel, timeout or detach.
        if (maxBytes > 0 && readyFront(now)) {
            while (maxBytes > 0 && readyFront(now)) {
                InEntry& entry = inQueue.front();
                while (maxBytes > 0 && entry.next < entry.spans.size()) {
                    Span& span = entry.spans[entry.next];
                    std::size_t n = std::min(maxBytes, span.size);
                    // The copy shares keep, so the bytes stay alive after the board drops its own
                    // reference below.
                    out.push_back({span.keep, span.data, n});
                    maxBytes -= n;
                    span.data += n;
                    span.size -= n;
                    if (span.size == 0)
                        entry.spans[entry.next++].keep.reset();
                }
                if (entry.next == entry.spans.size())
                    inQueue.pop_front();
            }
            return ReadResult::Data;
        }
        if (cancelled())
            return ReadResult::Cancelled;
        if (now >= deadline)
            return ReadResult::Timeout;
        // Wakes at least every 50 ms to poll cancelled(), sooner at the front entry's ready time
        // or the deadline.
        auto wakeAt = std::min(deadline, now + waitSlice);
        if (!inQueue.empty())
            wakeAt = std::min(wakeAt, inQueue.front().readyAt);
        inReady.wait_until(lock, wakeAt);
    }
}

std::size_t Board::readyInBytes() const
{
    std::lock_guard lock(mutex);
    std::size_t total = 0;
    auto now = Clock::now();
    // Stops at the first entry not yet ready, matching readIn's front-only order; partly taken
    // spans count only what remains.
    for (const InEntry& entry : inQueue) {
        if (entry.readyAt > now)
            break;
        for (std::size_t i = entry.next; i < entry.spans.size(); ++i)
            total += entry.spans[i].size;
    }
    return total;
}

// Drops a half-received unit and any pending write data; queued IN answers stay.
void Board::resetOutPipe()
{
    std::lock_guard lock(mutex);
    outState = OutState::Command;
    unitFill = 0;
}

void Board::resetInPipe()
{
    std::lock_guard lock(mutex);
    inQueue.clear();
}

void Board::resetPipes()
{
    std::lock_guard lock(mutex);
    resetStreams();
}

// Waiting readers wake at once and return Detached.
void Board::detach()
{
    std::lock_guard lock(mutex);
    detached = true;
    inReady.notify_all();
}

bool Board::isDetached() const
{
    std::lock_guard lock(mutex);
    return detached;
}

void Board::setSignalLow(bool initB, bool low)
{
    std::lock_guard lock(mutex);
    fpga.setSignalLow(initB, low);
}

void Board::setEraseTime(std::chrono::milliseconds perSector)
{
    std::lock_guard lock(mutex);
    flash.setEraseTime(perSector);
}

void Board::setInfoObserver(std::function<void(const InfoMemory&)> observer)
{
    std::lock_guard lock(mutex);
    controller.setInfoObserver(std::move(observer));
}

FpgaState Board::fpgaState() const
{
    std::lock_guard lock(mutex);
    return fpga.state();
}

uint64_t Board::bitstreamBytes() const
{
    std::lock_guard lock(mutex);
    return fpga.bitstreamBytes();
}

InfoMemory Board::infoMemory() const
{
    std::lock_guard lock(mutex);
    return controller.infoMemory();
}

// f runs with the lock held, so calling back into this board from f would deadlock on the
// non-recursive mutex.
void Board::withFlash(const std::function<void(const Flash&)>& f) const
{
    std::lock_guard lock(mutex);
    f(flash);
}

}  // namespace simhost

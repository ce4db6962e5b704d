#include "Board.h"

#include "Designs.h"

#include <algorithm>
#include <cstring>

namespace simhost {

namespace {

constexpr uint32_t serialField = 0x10;
constexpr uint32_t derivateField = 0x20;
constexpr uint32_t userIdField = 0x40;
constexpr std::size_t headWanted = designs::syncWindow + 4;  // sync word at the end, then the design word
constexpr std::size_t maxSpareBuffers = 4;
constexpr auto waitSlice = std::chrono::milliseconds(50);  // how often a waiting read asks cancelled()

uint32_t le32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint32_t roundUpToUnit(uint32_t length)
{
    return (length + Board::transferUnit - 1) / Board::transferUnit * Board::transferUnit;
}

// Calls f(offsetInWindow, offsetInData, count) for the part of [address, address + size) that lies in
// [base, base + windowSize).
template <class F>
void clip(uint64_t address, std::size_t size, uint64_t base, uint64_t windowSize, F f)
{
    uint64_t begin = std::max(address, base);
    uint64_t end = std::min<uint64_t>(address + size, base + windowSize);
    if (begin < end)
        f(begin - base, static_cast<std::size_t>(begin - address), static_cast<std::size_t>(end - begin));
}

}  // namespace

const PipeSettings* BoardIdentity::pipe(uint8_t pipeId) const
{
    for (const PipeSettings& p : pipes)
        if (p.id == pipeId)
            return &p;
    return nullptr;
}

const PipeSettings* BoardIdentity::streamPipe(bool in) const
{
    for (const PipeSettings& p : pipes)
        if (p.type == win32::PipeType::Bulk && p.in() == in)
            return &p;
    return nullptr;
}

InfoMemory makeInfoMemory(const BoardSettings& settings, const std::string& serial)
{
    InfoMemory memory;
    memory.fill(0xFF);
    std::copy(serial.begin(), serial.end(), memory.begin() + serialField);
    memory[derivateField] = settings.derivateId;
    std::copy(settings.derivateText.begin(), settings.derivateText.end(), memory.begin() + derivateField + 1);
    std::copy(settings.userId.begin(), settings.userId.end(), memory.begin() + userIdField);
    return memory;
}

const char* fpgaStateName(FpgaState state)
{
    switch (state) {
    case FpgaState::FlashLoader: return "flash-loader";
    case FpgaState::Example: return "example";
    case FpgaState::Generic: return "generic";
    case FpgaState::None: break;
    }
    return "none";
}

Board::Board(BoardIdentity identity, const InfoMemory& info, PagedMemory flash)
    : id(std::move(identity)), info(info), flash(std::move(flash))
{
}

Board::ControlResult Board::controlTransfer(const SetupPacket& setup, const std::string& outData,
                                            uint32_t inLength)
{
    std::lock_guard lock(mutex);
    ControlResult result;
    const bool in = (setup.requestType & 0x80) != 0;
    if ((setup.requestType & 0x7F) != 0x40)  // only vendor requests to the device
        return result;
    auto answer = [&](const uint8_t* data, std::size_t available) {
        std::size_t n = std::min<std::size_t>(inLength, available);
        result.in.assign(reinterpret_cast<const char*>(data), n);
        result.transferred = static_cast<uint32_t>(n);
        result.stalled = false;
    };
    switch (setup.request) {
    case 2:
        if (in && setup.value == 4) {
            const uint8_t version[4] = {uint8_t(id.fwMajor), uint8_t(id.fwMinor), 0, 0};
            answer(version, sizeof(version));
        }
        break;
    case 4:
        if (in) {
            uint8_t status = startConfiguration();
            answer(&status, 1);
        }
        break;
    case 5:
        if (in) {
            uint8_t status = endConfiguration();
            answer(&status, 1);
        }
        break;
    case 6:
        if (!in) {
            resetStreams();
            result.stalled = false;
        }
        break;
    case 7:
        if (!in && setup.value + outData.size() <= infoMemorySize) {
            std::memcpy(info.data() + setup.value, outData.data(), outData.size());
            result.transferred = static_cast<uint32_t>(outData.size());
            result.stalled = false;
            if (infoObserver)
                infoObserver(info);
        }
        break;
    case 8:
        if (in && setup.value + uint64_t(inLength) <= infoMemorySize)
            answer(info.data() + setup.value, inLength);
        break;
    default:
        break;
    }
    return result;
}

uint8_t Board::startConfiguration()
{
    // The FPGA loses its design as soon as configuration begins, whether or not InitB answers.
    state = FpgaState::None;
    ram = PagedMemory(0, 0);
    resetStreams();
    bitstreamHead.clear();
    bitstreamCount = 0;
    configuring = !initBLow;
    return configuring ? 1 : 0;
}

uint8_t Board::endConfiguration()
{
    if (configuring) {
        configuring = false;
        resetStreams();
        auto found = std::search(bitstreamHead.begin(), bitstreamHead.end(), designs::syncWord.begin(),
                                 designs::syncWord.end());
        std::size_t at = static_cast<std::size_t>(found - bitstreamHead.begin());
        if (!doneLow && at + designs::syncWord.size() <= designs::syncWindow &&
            at + 8 <= bitstreamHead.size()) {
            const uint8_t* w = bitstreamHead.data() + at + 4;
            uint32_t word = uint32_t(w[0]) << 24 | uint32_t(w[1]) << 16 | uint32_t(w[2]) << 8 | w[3];
            if (word == designs::flashLoaderWord) {
                state = FpgaState::FlashLoader;
            } else if (word == designs::exampleDesignWord) {
                state = FpgaState::Example;
                ram = PagedMemory(16u << 20, 0);
            } else {
                state = FpgaState::Generic;
                ram = PagedMemory(64u << 10, 0);
            }
        }
        bitstreamHead.clear();
        bitstreamHead.shrink_to_fit();
    }
    return state != FpgaState::None && !doneLow ? 1 : 0;
}

void Board::resetStreams()
{
    outState = OutState::Command;
    unitFill = 0;
    inQueue.clear();
}

void Board::writeOut(const uint8_t* data, std::size_t size)
{
    std::lock_guard lock(mutex);
    if (configuring) {
        takeBitstream(data, size);
        return;
    }
    while (size > 0) {
        if (outState == OutState::WriteData) {
            std::size_t n = std::min<std::size_t>(size, dataTotal - dataPos);
            takeWriteData(data, n);
            data += n;
            size -= n;
            continue;
        }
        std::size_t n = std::min<std::size_t>(size, transferUnit - unitFill);
        if (unitFill < header.size()) {
            std::size_t h = std::min<std::size_t>(n, header.size() - unitFill);
            std::memcpy(header.data() + unitFill, data, h);
        }
        unitFill += static_cast<uint32_t>(n);
        data += n;
        size -= n;
        if (unitFill == transferUnit) {
            unitFill = 0;
            startCommand();
        }
    }
}

void Board::startCommand()
{
    uint32_t word0 = le32(header.data());
    uint32_t address = le32(header.data() + 4);
    uint32_t length = word0 & 0xFFFFFF;
    bool incrementing = (word0 & (1u << 30)) != 0;
    if ((word0 & (1u << 31)) == 0) {
        queueRead(address, length, incrementing);
        return;
    }
    blockAddress = address;
    blockLength = length;
    blockIncrementing = incrementing;
    dataTotal = roundUpToUnit(length);
    dataPos = 0;
    outState = OutState::WriteData;
    if (dataTotal == 0) {
        blockWritten();
        outState = OutState::Command;
    }
}

void Board::takeWriteData(const uint8_t* data, std::size_t size)
{
    if (dataPos < blockLength) {
        std::size_t useful = std::min<std::size_t>(size, blockLength - dataPos);
        if (blockIncrementing) {
            designWrite(uint64_t(blockAddress) + dataPos, data, useful);
        } else {
            for (std::size_t i = 0; i < useful; ++i)
                designWrite(uint64_t(blockAddress) + (dataPos + i) % 4, data + i, 1);
        }
    }
    dataPos += static_cast<uint32_t>(size);
    if (dataPos == dataTotal) {
        blockWritten();
        outState = OutState::Command;
    }
}

void Board::designWrite(uint64_t address, const uint8_t* data, std::size_t size)
{
    switch (state) {
    case FpgaState::None:
        return;
    case FpgaState::FlashLoader:
        clip(address, size, flashBase, flashSize, [&](uint64_t at, std::size_t from, std::size_t n) {
            flash.andWrite(at, data + from, n);
        });
        return;
    case FpgaState::Example:
    case FpgaState::Generic:
        clip(address, size, 0, ram.size(), [&](uint64_t at, std::size_t from, std::size_t n) {
            ram.write(at, data + from, n);
        });
        return;
    }
}

void Board::designRead(uint64_t address, uint8_t* out, std::size_t size) const
{
    const bool flashDesign = state == FpgaState::FlashLoader;
    const PagedMemory& memory = flashDesign ? flash : ram;
    std::size_t insideFrom = 0, insideCount = 0;
    clip(address, size, flashDesign ? flashBase : 0, flashDesign ? flashSize : ram.size(),
         [&](uint64_t at, std::size_t to, std::size_t n) {
             memory.read(at, out + to, n);
             insideFrom = to;
             insideCount = n;
         });
    // Bytes outside the design's memory read as zero.
    std::fill(out, out + insideFrom, 0);
    std::fill(out + insideFrom + insideCount, out + size, 0);
}

void Board::blockWritten()
{
    if (state != FpgaState::FlashLoader || blockLength == 0 || blockAddress < eraseBase)
        return;
    uint32_t offset = blockAddress - eraseBase;
    if (offset % sectorSize != 0 || offset / sectorSize >= sectorCount)
        return;
    // Erases run one after another; the content is gone at once, only the reads wait.
    flash.resetPage(offset / sectorSize);
    eraseEnd = std::max(eraseEnd, Clock::now()) + eraseTime;
}

Board::Clock::time_point Board::readyAt(uint32_t address) const
{
    if (state == FpgaState::FlashLoader && address >= flashBase && address - flashBase < flashSize)
        return eraseEnd;
    return {};
}

void Board::queueRead(uint32_t address, uint32_t length, bool incrementing)
{
    if (state == FpgaState::None || length == 0)
        return;
    InEntry entry{readyAt(address), {}};
    if (!spareBuffers.empty()) {
        entry.data = std::move(spareBuffers.back());
        spareBuffers.pop_back();
    }
    entry.data.resize(roundUpToUnit(length));
    std::fill(entry.data.begin() + length, entry.data.end(), 0);
    if (incrementing) {
        designRead(address, entry.data.data(), length);
    } else {
        uint8_t word[4] = {};
        designRead(address, word, sizeof(word));
        for (uint32_t i = 0; i < length; ++i)
            entry.data[i] = word[i % 4];
    }
    inQueue.push_back(std::move(entry));
    inReady.notify_all();
}

void Board::takeBitstream(const uint8_t* data, std::size_t size)
{
    bitstreamCount += size;
    std::size_t keep = std::min(size, headWanted - std::min(headWanted, bitstreamHead.size()));
    for (std::size_t i = 0; i < keep; ++i)
        bitstreamHead.push_back(designs::reverseBits(data[i]));
}

bool Board::readyFront(Clock::time_point now) const
{
    return !inQueue.empty() && inQueue.front().readyAt <= now;
}

Board::ReadResult Board::readIn(std::size_t maxBytes, uint32_t timeoutMs,
                                const std::function<bool()>& cancelled, std::vector<uint8_t>& out)
{
    std::unique_lock lock(mutex);
    const auto deadline = timeoutMs == 0 ? Clock::time_point::max()
                                         : Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
        if (detached)
            return ReadResult::Detached;
        auto now = Clock::now();
        if (maxBytes > 0 && readyFront(now)) {
            while (out.size() < maxBytes && readyFront(now)) {
                InEntry& entry = inQueue.front();
                std::size_t n = std::min(maxBytes - out.size(), entry.data.size() - entry.taken);
                if (out.empty() && entry.taken == 0 && n == entry.data.size())
                    out = std::move(entry.data);  // the common whole-entry read: no copy
                else
                    out.insert(out.end(), entry.data.begin() + entry.taken, entry.data.begin() + entry.taken + n);
                entry.taken += n;
                if (entry.taken == entry.data.size() || entry.data.empty())
                    inQueue.pop_front();
            }
            return ReadResult::Data;
        }
        if (cancelled())
            return ReadResult::Cancelled;
        if (now >= deadline)
            return ReadResult::Timeout;
        auto wakeAt = std::min(deadline, now + waitSlice);
        if (!inQueue.empty())
            wakeAt = std::min(wakeAt, inQueue.front().readyAt);
        inReady.wait_until(lock, wakeAt);
    }
}

void Board::recycle(std::vector<uint8_t>&& buffer)
{
    std::lock_guard lock(mutex);
    if (spareBuffers.size() < maxSpareBuffers)
        spareBuffers.push_back(std::move(buffer));
}

std::size_t Board::readyInBytes() const
{
    std::lock_guard lock(mutex);
    std::size_t total = 0;
    auto now = Clock::now();
    for (const InEntry& entry : inQueue) {
        if (entry.readyAt > now)
            break;
        total += entry.data.size() - entry.taken;
    }
    return total;
}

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
    (initB ? initBLow : doneLow) = low;
}

void Board::setEraseTime(std::chrono::milliseconds perSector)
{
    std::lock_guard lock(mutex);
    eraseTime = perSector;
}

void Board::setInfoObserver(std::function<void(const InfoMemory&)> observer)
{
    std::lock_guard lock(mutex);
    infoObserver = std::move(observer);
}

FpgaState Board::fpgaState() const
{
    std::lock_guard lock(mutex);
    return state;
}

uint64_t Board::bitstreamBytes() const
{
    std::lock_guard lock(mutex);
    return bitstreamCount;
}

InfoMemory Board::infoMemory() const
{
    std::lock_guard lock(mutex);
    return info;
}

void Board::withFlash(const std::function<void(const PagedMemory&)>& f) const
{
    std::lock_guard lock(mutex);
    f(flash);
}

}  // namespace simhost

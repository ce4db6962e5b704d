#include "Fpga.h"

#include "Designs.h"

#include <algorithm>

namespace simhost {

namespace {

constexpr std::size_t headWanted = designs::syncWindow + 4;  // sync word at the end, then the design word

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

uint8_t Fpga::startConfiguration()
{
    // The FPGA loses its design as soon as configuration begins, whether or not InitB answers.
    design = FpgaState::None;
    ram = PagedMemory(0, 0);
    bitstreamHead.clear();
    bitstreamCount = 0;
    loading = !initBLow;
    return loading ? 1 : 0;
}

uint8_t Fpga::endConfiguration()
{
    if (loading) {
        loading = false;
        auto found = std::search(bitstreamHead.begin(), bitstreamHead.end(), designs::syncWord.begin(),
                                 designs::syncWord.end());
        std::size_t at = static_cast<std::size_t>(found - bitstreamHead.begin());
        if (!doneLow && at + designs::syncWord.size() <= designs::syncWindow &&
            at + 8 <= bitstreamHead.size()) {
            const uint8_t* w = bitstreamHead.data() + at + 4;
            uint32_t word = uint32_t(w[0]) << 24 | uint32_t(w[1]) << 16 | uint32_t(w[2]) << 8 | w[3];
            if (word == designs::flashLoaderWord) {
                design = FpgaState::FlashLoader;
            } else if (word == designs::exampleDesignWord) {
                design = FpgaState::Example;
                ram = PagedMemory(16u << 20, 0);
            } else {
                design = FpgaState::Generic;
                ram = PagedMemory(64u << 10, 0);
            }
        }
        bitstreamHead.clear();
        bitstreamHead.shrink_to_fit();
    }
    return design != FpgaState::None && !doneLow ? 1 : 0;
}

void Fpga::takeBitstream(const uint8_t* data, std::size_t size)
{
    bitstreamCount += size;
    std::size_t keep = std::min(size, headWanted - std::min(headWanted, bitstreamHead.size()));
    for (std::size_t i = 0; i < keep; ++i)
        bitstreamHead.push_back(designs::reverseBits(data[i]));
}

void Fpga::setSignalLow(bool initB, bool low)
{
    (initB ? initBLow : doneLow) = low;
}

void Fpga::write(uint64_t address, const uint8_t* data, std::size_t size)
{
    switch (design) {
    case FpgaState::None:
        return;
    case FpgaState::FlashLoader:
        clip(address, size, flashBase, Flash::size, [&](uint64_t at, std::size_t from, std::size_t n) {
            flash.program(at, data + from, n);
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

void Fpga::read(uint64_t address, uint8_t* out, std::size_t size) const
{
    std::size_t insideFrom = 0, insideCount = 0;
    auto take = [&](uint64_t at, std::size_t to, std::size_t n) {
        if (design == FpgaState::FlashLoader)
            flash.read(at, out + to, n);
        else
            ram.read(at, out + to, n);
        insideFrom = to;
        insideCount = n;
    };
    if (design == FpgaState::FlashLoader)
        clip(address, size, flashBase, Flash::size, take);
    else
        clip(address, size, 0, ram.size(), take);
    std::fill(out, out + insideFrom, 0);
    std::fill(out + insideFrom + insideCount, out + size, 0);
}

void Fpga::blockWritten(uint32_t address, uint32_t length)
{
    if (design != FpgaState::FlashLoader || length == 0 || address < eraseBase)
        return;
    uint32_t offset = address - eraseBase;
    if (offset % Flash::sectorSize != 0 || offset / Flash::sectorSize >= Flash::sectorCount)
        return;
    flash.eraseSector(offset / Flash::sectorSize);
}

Fpga::Clock::time_point Fpga::readyAt(uint32_t address) const
{
    if (design == FpgaState::FlashLoader && address >= flashBase && address - flashBase < Flash::size)
        return flash.busyUntil();
    return {};
}

}  // namespace simhost

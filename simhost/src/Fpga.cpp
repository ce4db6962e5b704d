/*
 * Models the FPGA's configuration and the design it then runs. startConfiguration drops the design
 * and begins a load, takeBitstream keeps the bit-reversed head, and endConfiguration looks there
 * for the sync word and design word to pick the design. Afterwards write, read and spans map block
 * addresses onto the flash or the design's RAM through window.
 */
#include "Fpga.h"

#include "Designs.h"

#include <algorithm>

namespace simhost {

namespace {

// The sync word may start as late as byte 1020 and still end within the window, and its design
// word then ends at byte 1028.
constexpr std::size_t headWanted = designs::syncWindow + 4;  // sync word at the end, then the design word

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
    // A load begins only while InitB is not held low; otherwise the start answers 0 and the end
    // later finds no design.
    loading = !initBLow;
    return loading ? 1 : 0;
}

uint8_t Fpga::endConfiguration()
{
    if (loading) {
        loading = false;
        auto found = std::search(bitstreamHead.begin(), bitstreamHead.end(), designs::syncWord.begin(),
                                 designs::syncWord.end());
        // Without a sync word, at is the head's size and the bounds below fail, leaving no design.
        std::size_t at = static_cast<std::size_t>(found - bitstreamHead.begin());
        if (!doneLow && at + designs::syncWord.size() <= designs::syncWindow &&
            at + 8 <= bitstreamHead.size()) {
            const uint8_t* w = bitstreamHead.data() + at + 4;
            uint32_t word = uint32_t(w[0]) << 24 | uint32_t(w[1]) << 16 | uint32_t(w[2]) << 8 | w[3];
            // The flash loader works on the flash, the example design gets 16 MiB of RAM, and any
            // other word gets 64 KiB.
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
    // Keeps only up to 1028 head bytes: with 1000 kept, a 100-byte chunk adds 28 and later chunks
    // add none.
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
    const Window part = window(address, size);
    if (design == FpgaState::None || part.count == 0)
        return;
    if (design == FpgaState::FlashLoader)
        flash.program(part.offset, data + part.before, part.count);
    else
        ram.write(part.offset, data + part.before, part.count);
}

Fpga::Window Fpga::window(uint64_t address, std::size_t size) const
{
    const bool flashDesign = design == FpgaState::FlashLoader;
    const uint64_t begin = flashDesign ? flashBase : 0;
    const uint64_t end = begin + (flashDesign ? Flash::size : ram.size());
    const uint64_t from = std::max(address, begin);
    const uint64_t to = std::min<uint64_t>(address + size, end);
    // With no overlap every byte lies outside, so read fills all of it with zeros and write stores
    // nothing. Without a design the RAM has size 0, so every read is zeros.
    if (from >= to)
        return {size, 0, 0, 0};
    // For the flash loader, 32 bytes at 0x84FFFFF0 give before 0, offset 0xFFFFF0, count 16, after
    // 16.
    return {static_cast<std::size_t>(from - address), from - begin, static_cast<std::size_t>(to - from),
            static_cast<std::size_t>(address + size - to)};
}

void Fpga::read(uint64_t address, uint8_t* out, std::size_t size) const
{
    const Window part = window(address, size);
    std::fill_n(out, part.before, 0);
    if (design == FpgaState::FlashLoader)
        flash.read(part.offset, out + part.before, part.count);
    else
        ram.read(part.offset, out + part.before, part.count);
    std::fill_n(out + part.before + part.count, part.after, 0);
}

void Fpga::spans(uint64_t address, std::size_t size, Spans& out) const
{
    const Window part = window(address, size);
    appendZeros(part.before, out);
    if (design == FpgaState::FlashLoader)
        flash.spans(part.offset, part.count, out);
    else
        ram.spans(part.offset, part.count, out);
    appendZeros(part.after, out);
}

void Fpga::blockWritten(uint32_t address, uint32_t length)
{
    if (design != FpgaState::FlashLoader || length == 0 || address < eraseBase)
        return;
    uint32_t offset = address - eraseBase;
    // Only a sector-aligned address inside the flash erases: 0x86030000 erases sector 3,
    // 0x86030004 nothing.
    if (offset % Flash::sectorSize != 0 || offset / Flash::sectorSize >= Flash::sectorCount)
        return;
    flash.eraseSector(offset / Flash::sectorSize);
}

Fpga::Clock::time_point Fpga::readyAt(uint32_t address) const
{
    if (design == FpgaState::FlashLoader && address >= flashBase && address - flashBase < Flash::size)
        return flash.busyUntil();
    // The zero time point lies in the past, so other addresses are ready at once.
    return {};
}

}  // namespace simhost

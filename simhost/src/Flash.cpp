#include "Flash.h"

#include <algorithm>
#include <vector>

namespace simhost {

// A sector erase resets one page of the memory.
static_assert(PagedMemory::pageSize == Flash::sectorSize);

Flash::Flash(PagedMemory memory, std::unique_ptr<FlashBacking> backing)
    : bytes(std::move(memory)), backing(std::move(backing))
{
}

void Flash::program(uint64_t offset, const uint8_t* data, std::size_t count)
{
    if (!backing) {
        bytes.andWrite(offset, data, count);
        return;
    }
    // A sector at a time, each kept before the board shows it: a change that cannot be kept is not
    // made, and what the board shows is what a restart would find.
    std::vector<uint8_t> piece;
    for (std::size_t done = 0, n; done < count; done += n) {
        const uint64_t at = offset + done;
        n = std::min<std::size_t>(count - done, sectorSize - at % sectorSize);
        piece.resize(n);
        bytes.read(at, piece.data(), n);
        for (std::size_t i = 0; i < n; ++i)
            piece[i] &= data[done + i];
        backing->write(at, piece.data(), n);
        bytes.write(at, piece.data(), n);
    }
}

void Flash::read(uint64_t offset, uint8_t* out, std::size_t count) const
{
    bytes.read(offset, out, count);
}

void Flash::eraseSector(uint32_t sector)
{
    if (backing) {
        static const std::vector<uint8_t> erased(sectorSize, 0xFF);
        backing->write(uint64_t(sector) * sectorSize, erased.data(), erased.size());
    }
    bytes.resetPage(sector);
    eraseEnd = std::max(eraseEnd, Clock::now()) + eraseTime;
}

void Flash::sync() const
{
    if (backing)
        backing->sync();
}

}  // namespace simhost

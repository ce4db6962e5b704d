#include "Flash.h"

#include <algorithm>

namespace simhost {

// A sector erase resets one page of the memory.
static_assert(PagedMemory::pageSize == Flash::sectorSize);

Flash::Flash(PagedMemory memory, std::unique_ptr<FlashBacking> backing)
    : bytes(std::move(memory)), backing(std::move(backing))
{
}

void Flash::keep(uint64_t offset, std::size_t count)
{
    if (!backing)
        return;
    Spans changed;
    bytes.spans(offset, count, changed);
    for (const Span& span : changed) {
        backing->write(offset, span.data, span.size);
        offset += span.size;
    }
}

void Flash::program(uint64_t offset, const uint8_t* data, std::size_t count)
{
    bytes.andWrite(offset, data, count);
    keep(offset, count);
}

void Flash::read(uint64_t offset, uint8_t* out, std::size_t count) const
{
    bytes.read(offset, out, count);
}

void Flash::eraseSector(uint32_t sector)
{
    bytes.resetPage(sector);
    keep(uint64_t(sector) * sectorSize, sectorSize);
    eraseEnd = std::max(eraseEnd, Clock::now()) + eraseTime;
}

void Flash::sync() const
{
    if (backing)
        backing->sync();
}

}  // namespace simhost

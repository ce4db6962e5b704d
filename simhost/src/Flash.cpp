#include "Flash.h"

#include <algorithm>

namespace simhost {

// A sector erase resets one page of the memory.
static_assert(PagedMemory::pageSize == Flash::sectorSize);

Flash::Flash(PagedMemory memory) : bytes(std::move(memory)) {}

void Flash::program(uint64_t offset, const uint8_t* data, std::size_t count)
{
    bytes.andWrite(offset, data, count);
}

void Flash::read(uint64_t offset, uint8_t* out, std::size_t count) const
{
    bytes.read(offset, out, count);
}

void Flash::eraseSector(uint32_t sector)
{
    bytes.resetPage(sector);
    eraseEnd = std::max(eraseEnd, Clock::now()) + eraseTime;
}

}  // namespace simhost

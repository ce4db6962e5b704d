#include "PagedMemory.h"

#include <algorithm>
#include <cstring>

namespace simhost {

PagedMemory::PagedMemory(uint64_t size, uint8_t fill)
    : bytes(size), fill(fill), pages(static_cast<std::size_t>((size + pageSize - 1) / pageSize))
{
}

std::vector<uint8_t>& PagedMemory::page(uint32_t index)
{
    auto& p = pages[index];
    if (p.empty())
        p.assign(pageSize, fill);
    everTouched = true;
    return p;
}

template <class Op>
void PagedMemory::forEachPage(uint64_t offset, std::size_t count, Op op)
{
    std::size_t done = 0;
    while (done < count) {
        uint64_t at = offset + done;
        auto index = static_cast<uint32_t>(at / pageSize);
        auto within = static_cast<std::size_t>(at % pageSize);
        std::size_t n = std::min<std::size_t>(count - done, pageSize - within);
        op(index, within, done, n);
        done += n;
    }
}

void PagedMemory::write(uint64_t offset, const uint8_t* data, std::size_t count)
{
    forEachPage(offset, count, [&](uint32_t index, std::size_t within, std::size_t done, std::size_t n) {
        std::memcpy(page(index).data() + within, data + done, n);
    });
}

void PagedMemory::andWrite(uint64_t offset, const uint8_t* data, std::size_t count)
{
    forEachPage(offset, count, [&](uint32_t index, std::size_t within, std::size_t done, std::size_t n) {
        uint8_t* target = page(index).data() + within;
        for (std::size_t i = 0; i < n; ++i)
            target[i] &= data[done + i];
    });
}

void PagedMemory::read(uint64_t offset, uint8_t* out, std::size_t count) const
{
    const_cast<PagedMemory*>(this)->forEachPage(
        offset, count, [&](uint32_t index, std::size_t within, std::size_t done, std::size_t n) {
            const auto& p = pages[index];
            if (p.empty())
                std::memset(out + done, fill, n);
            else
                std::memcpy(out + done, p.data() + within, n);
        });
}

void PagedMemory::resetPage(uint32_t index)
{
    pages[index] = {};
    everTouched = true;
}

const uint8_t* PagedMemory::pageData(uint32_t index) const
{
    return pages[index].empty() ? nullptr : pages[index].data();
}

void PagedMemory::setPage(uint32_t index, const uint8_t* data)
{
    std::memcpy(page(index).data(), data, pageSize);
}

}  // namespace simhost

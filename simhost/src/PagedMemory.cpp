/*
 * Sparse byte memory split into fixed-size pages, where a page never written reads as the fill
 * byte. Pages are shared pointers. spans hands out references to them, and writablePage copies any
 * page still shared before changing it, so outstanding spans keep the old bytes. Every range
 * operation goes through forEachPage, which cuts the range at page edges.
 */
#include "PagedMemory.h"

#include <algorithm>
#include <cstring>

namespace simhost {

void appendZeros(std::size_t count, Spans& out)
{
    // One shared zero page backs every span. A count of two and a half pages gives three spans.
    static const auto zeros = std::make_shared<const std::vector<uint8_t>>(PagedMemory::pageSize, 0);
    for (std::size_t n; count > 0; count -= n) {
        n = std::min<std::size_t>(count, zeros->size());
        out.push_back({zeros, zeros->data(), n});
    }
}

PagedMemory::PagedMemory(uint64_t size, uint8_t fill)
    : bytes(size), fill(fill), pages(static_cast<std::size_t>((size + pageSize - 1) / pageSize))
{
    if (size > 0)
        fillPage = std::make_shared<const Page>(pageSize, fill);
}

PagedMemory::Page& PagedMemory::writablePage(uint32_t index)
{
    auto& p = pages[index];
    // An absent page is created holding fill. A shared page is copied first.
    if (!p)
        p = std::make_shared<Page>(pageSize, fill);
    else if (p.use_count() > 1)
        p = std::make_shared<Page>(*p);  // a span still shows the old bytes
    return *p;
}

template <class Op>
void PagedMemory::forEachPage(uint64_t offset, std::size_t count, Op op) const
{
    // For offset pageSize-2 and count 5, this calls op(0, pageSize-2, 0, 2), then op(1, 0, 2, 3).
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
        std::memcpy(writablePage(index).data() + within, data + done, n);
    });
}

void PagedMemory::andWrite(uint64_t offset, const uint8_t* data, std::size_t count)
{
    forEachPage(offset, count, [&](uint32_t index, std::size_t within, std::size_t done, std::size_t n) {
        uint8_t* target = writablePage(index).data() + within;
        // ANDing can only clear bits: writing 0x0F over 0xF0 leaves 0x00.
        for (std::size_t i = 0; i < n; ++i)
            target[i] &= data[done + i];
    });
}

void PagedMemory::read(uint64_t offset, uint8_t* out, std::size_t count) const
{
    forEachPage(offset, count, [&](uint32_t index, std::size_t within, std::size_t done, std::size_t n) {
        const auto& p = pages[index];
        if (!p)
            std::memset(out + done, fill, n);
        else
            std::memcpy(out + done, p->data() + within, n);
    });
}

void PagedMemory::spans(uint64_t offset, std::size_t count, Spans& out) const
{
    forEachPage(offset, count, [&](uint32_t index, std::size_t within, std::size_t, std::size_t n) {
        // Absent pages are shown through the shared fillPage, so reading allocates nothing.
        std::shared_ptr<const Page> page = pages[index] ? pages[index] : fillPage;
        const uint8_t* data = page->data() + within;
        out.push_back({std::move(page), data, n});
    });
}

void PagedMemory::resetPage(uint32_t index)
{
    // The page returns to reading as fill; spans keep the old copy.
    pages[index].reset();
}

const uint8_t* PagedMemory::pageData(uint32_t index) const
{
    // Null means the page was never written and holds only fill.
    return pages[index] ? pages[index]->data() : nullptr;
}

void PagedMemory::setPage(uint32_t index, const uint8_t* data)
{
    std::memcpy(writablePage(index).data(), data, pageSize);
}

}  // namespace simhost

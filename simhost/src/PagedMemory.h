// Byte memory allocated in pages on first write, so a 16 MiB RAM or flash costs nothing until used.
// A read hands out spans of the pages themselves; a page that a span still holds is copied before
// it is written, so the bytes of a span stay what they were when it was taken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace simhost {

// Bytes that stay valid and unchanged while `keep` is held.
struct Span {
    std::shared_ptr<const void> keep;
    const uint8_t* data;
    std::size_t size;
};
using Spans = std::vector<Span>;

// Appends count zero bytes.
void appendZeros(std::size_t count, Spans& out);

class PagedMemory {
public:
    static constexpr uint32_t pageSize = 0x10000;

    PagedMemory(uint64_t size, uint8_t fill);

    uint64_t size() const { return bytes; }
    // Every access must lie within size(); the designs clip before calling.
    void write(uint64_t offset, const uint8_t* data, std::size_t count);
    // Programming of NOR flash: bits can only be cleared.
    void andWrite(uint64_t offset, const uint8_t* data, std::size_t count);
    void read(uint64_t offset, uint8_t* out, std::size_t count) const;
    // Appends the content of [offset, offset + count) without copying it.
    void spans(uint64_t offset, std::size_t count, Spans& out) const;
    void resetPage(uint32_t page);

    uint32_t pageCount() const { return static_cast<uint32_t>(pages.size()); }
    // Null for a page that still holds only the fill value.
    const uint8_t* pageData(uint32_t page) const;
    void setPage(uint32_t page, const uint8_t* data);

private:
    using Page = std::vector<uint8_t>;

    template <class Op>
    void forEachPage(uint64_t offset, std::size_t count, Op op) const;
    Page& writablePage(uint32_t index);

    uint64_t bytes;
    uint8_t fill;
    std::shared_ptr<const Page> fillPage;  // what an untouched page reads as
    std::vector<std::shared_ptr<Page>> pages;  // null = untouched page
};

}  // namespace simhost

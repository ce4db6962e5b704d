// Byte memory allocated in pages on first write, so a 16 MiB RAM or flash costs nothing until used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace simhost {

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
    void resetPage(uint32_t page);

    uint32_t pageCount() const { return static_cast<uint32_t>(pages.size()); }
    // Null for a page that still holds only the fill value.
    const uint8_t* pageData(uint32_t page) const;
    void setPage(uint32_t page, const uint8_t* data);
    // True once anything was written or erased.
    bool touched() const { return everTouched; }

private:
    template <class Op>
    void forEachPage(uint64_t offset, std::size_t count, Op op);
    std::vector<uint8_t>& page(uint32_t index);

    uint64_t bytes;
    uint8_t fill;
    std::vector<std::vector<uint8_t>> pages;  // empty vector = untouched page
    bool everTouched = false;
};

}  // namespace simhost

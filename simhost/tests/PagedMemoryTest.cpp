/*
 * Tests a sparse byte memory split into pages of PagedMemory::pageSize. Untouched pages read as
 * the constructor's fill value and get no storage. Reads and writes may cross page borders,
 * andWrite only clears bits, and resetPage restores the fill. spans hands out views that keep
 * showing the bytes they were taken with after later writes.
 */
#include "PagedMemory.h"

#include <gtest/gtest.h>

#include <vector>

using simhost::PagedMemory;

TEST(PagedMemory, UntouchedMemoryReadsTheFillValueAndAllocatesNothing)
{
    PagedMemory flash(4 * PagedMemory::pageSize, 0xFF);
    std::vector<uint8_t> out(100, 0);
    // The read starts 50 bytes before the end of page 0 and runs into page 1; neither page was
    // ever written.
    flash.read(PagedMemory::pageSize - 50, out.data(), out.size());
    EXPECT_EQ(out, std::vector<uint8_t>(100, 0xFF));
    EXPECT_EQ(flash.pageData(0), nullptr);
}

TEST(PagedMemory, WritesAcrossAPageBoundaryReadBack)
{
    PagedMemory ram(2 * PagedMemory::pageSize, 0);
    std::vector<uint8_t> data(300);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 7 + 1);
    // i * 7 + 1 wraps to varied bytes; the write covers the last 100 bytes of page 0 and the first
    // 200 of page 1.
    ram.write(PagedMemory::pageSize - 100, data.data(), data.size());
    std::vector<uint8_t> out(data.size());
    ram.read(PagedMemory::pageSize - 100, out.data(), out.size());
    EXPECT_EQ(out, data);
}

TEST(PagedMemory, AndWriteOnlyClearsBitsAndResetPageRestoresTheFill)
{
    PagedMemory flash(PagedMemory::pageSize, 0xFF);
    const uint8_t first = 0xF0, second = 0x3C;
    flash.andWrite(10, &first, 1);
    flash.andWrite(10, &second, 1);
    uint8_t out = 0;
    flash.read(10, &out, 1);
    // 0xFF & 0xF0 & 0x3C = 0x30.
    EXPECT_EQ(out, 0x30);
    flash.resetPage(0);
    flash.read(10, &out, 1);
    EXPECT_EQ(out, 0xFF);
}

TEST(PagedMemory, SpansKeepTheBytesTheyShowedWhileTheMemoryChanges)
{
    PagedMemory ram(2 * PagedMemory::pageSize, 0);
    const std::vector<uint8_t> before(PagedMemory::pageSize + 8, 0x11), after(before.size(), 0x22);
    ram.write(4, before.data(), before.size());
    simhost::Spans taken;
    ram.spans(0, 2 * PagedMemory::pageSize, taken);
    ram.write(4, after.data(), after.size());
    std::vector<uint8_t> shown;
    for (const simhost::Span& span : taken)
        shown.insert(shown.end(), span.data, span.data + span.size);
    ASSERT_EQ(shown.size(), 2 * PagedMemory::pageSize);
    // The write covered offsets 4 to pageSize + 11, so the spans still show 0x11 there, while a
    // read at pageSize already sees 0x22.
    EXPECT_EQ(std::vector<uint8_t>(shown.begin() + 4, shown.begin() + 4 + before.size()), before);
    uint8_t now = 0;
    ram.read(PagedMemory::pageSize, &now, 1);
    EXPECT_EQ(now, 0x22);
}

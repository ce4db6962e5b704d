// Run by the cross-word-size check: this test program, built for one word size, against a
// simulated host built for the other, named by ORVEX_EXTERNAL_SIMHOST.
#include "PlatformTestSupport.h"

#include <cstdlib>

namespace platformtest {
namespace {

TEST(ExternalHost, ListsOpensAndMovesDataAcrossWordSizes)
{
    // This names the external host's socket, which is set by whatever runs the check.
    const char* socket = std::getenv("ORVEX_EXTERNAL_SIMHOST");
    ASSERT_NE(socket, nullptr) << "ORVEX_EXTERNAL_SIMHOST names no host";
    // This points ORVEX_SIMHOST at that socket, so every later call in the test talks to the
    // external host.
    ASSERT_EQ(::setenv("ORVEX_SIMHOST", socket, 1), 0);

    // The external host must offer exactly one board, with this serial, path and instance id.
    const std::vector<Listed> listed = listBoards();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].path, boardPath("OX7E41A0000001"));
    EXPECT_EQ(listed[0].instanceId, "USB\\VID_2A9D&PID_7E41\\OX7E41A0000001");

    OpenBoard board = openBoard("OX7E41A0000001");
    ASSERT_TRUE(board.usb);
    UCHAR firmware[4] = {};
    ULONG moved = 0;
    // This IN control request asks for four bytes and expects all four back, with the first two
    // being 1 and 4.
    ASSERT_TRUE(control(board.usb.get(), true, 2, 4, firmware, 4, &moved));
    EXPECT_EQ(moved, 4u);
    EXPECT_EQ(firmware[0], 1);
    EXPECT_EQ(firmware[1], 4);

    ASSERT_NO_FATAL_FAILURE(configureExampleDesign(board.usb.get()));
    ASSERT_TRUE(setPipeTimeout(board.usb.get(), inPipe, 2000));
    // The pattern spans three whole transfer units plus 5 bytes, so the last transfer is a partial
    // one. The value i * 7 is cast down to UCHAR, so it wraps modulo 256.
    std::vector<UCHAR> pattern(3 * transferUnit + 5);
    for (std::size_t i = 0; i < pattern.size(); ++i)
        pattern[i] = static_cast<UCHAR>(i * 7);
    writeBlock(board.usb.get(), 0x1000, pattern, transferUnit);
    EXPECT_EQ(readBlock(board.usb.get(), 0x1000, static_cast<uint32_t>(pattern.size()), transferUnit), pattern);
}

}  // namespace
}  // namespace platformtest

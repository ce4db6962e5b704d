// Boards that come up without controller firmware: their place in the device tree, the download
// that makes them configured boards, and the refusals that leave them as they were.
#include "FirmwareImage.h"
#include "Host.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

using namespace simhost;

namespace {

// Board B's boot interface paths take vid 1234 and pid 5678 from the boot-id in settingsB, with B
// as the serial; boardPath is where B appears once it runs firmware.
const std::string usbPath = "\\\\?\\usb#vid_1234&pid_5678#B#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
const std::string hidPath = "\\\\?\\hid#vid_1234&pid_5678#B#{4d1e55b2-f16f-11cf-88cb-001111000030}";
const std::string boardPath = "\\\\?\\usb#vid_2a9d&pid_7e41#B#{3b9fb65e-45c1-4431-8971-a8b652c4b818}";
// B needs firmware, is type 7, boots under 1234:5678 and also shows a HID interface.
const std::string settingsB = "serial=B,needs-fw=yes,type=7,boot-id=1234:5678,hid=yes";

// An image for deviceType with version major.minor, 3.9 by default.
std::string image(uint32_t deviceType, int8_t major = 3, int8_t minor = 9)
{
    FirmwareImage fw;
    fw.deviceType = deviceType;
    fw.fwMajor = major;
    fw.fwMinor = minor;
    fw.payload = makeFirmwarePayload(4096, 1);
    return makeFirmwareImage(fw);
}

struct Event {
    std::string path;
    bool arrived;
    // Lets EXPECT_EQ compare recorded event lists; PrintTo below shows each event as +path or
    // -path.
    bool operator==(const Event& o) const { return path == o.path && arrived == o.arrived; }
};

void PrintTo(const Event& e, std::ostream* out)
{
    *out << (e.arrived ? "+" : "-") << e.path;
}

class UnconfiguredBoards : public ::testing::Test {
protected:
    UnconfiguredBoards() : host({{"serial=A", settingsB}})
    {
        // Records every interface arrival and removal in the order the host reports them.
        host.setInterfaceObserver([this](const SnapshotEntry& e, bool arrived) { events.push_back({e.path, arrived}); });
    }

    Host host;
    std::vector<Event> events;
};

}  // namespace

TEST_F(UnconfiguredBoards, ShowOnlyTheirBootInterfacesAndNoWinUsbDevice)
{
    // snapshot() without a GUID lists configured boards only, so B, which needs firmware, is
    // absent.
    ASSERT_EQ(host.snapshot().size(), 1u);
    EXPECT_EQ(host.snapshot()[0].serial, "A");
    auto usb = host.snapshot(win32::usbDeviceInterfaceGuid);
    ASSERT_EQ(usb.size(), 1u);
    EXPECT_EQ(usb[0].path, usbPath);
    EXPECT_EQ(usb[0].instanceId, "USB\\VID_1234&PID_5678\\B");
    using namespace std::string_literals;
    // The s literal keeps the embedded zero bytes that separate the IDs and end the list.
    EXPECT_EQ(usb[0].properties.at(win32::spdrpHardwareId).bytes,
              "USB\\VID_1234&PID_5678&REV_0000\0USB\\VID_1234&PID_5678\0\0"s);
    auto hid = host.snapshot(win32::hidInterfaceGuid);
    ASSERT_EQ(hid.size(), 1u);
    EXPECT_EQ(hid[0].path, hidPath);
    // A's board interface plus B's USB and HID interfaces.
    EXPECT_EQ(host.interfaces().size(), 3u);

    uint32_t error;
    // B's boot interface is not a WinUSB board, so claim treats its path as not found.
    EXPECT_FALSE(host.claim(usbPath, 1, error));
    EXPECT_EQ(error, win32::errorFileNotFound);
    EXPECT_EQ(host.control("list"),
              "A 2a9d:7e41 \\\\?\\usb#vid_2a9d&pid_7e41#A#{3b9fb65e-45c1-4431-8971-a8b652c4b818} free none bitstream=0 fw=1.4\n"
              "B 1234:5678 " + usbPath + " free needs-firmware type=7\n");
    auto entries = host.deviceApiList();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].name, "Orvex USB Boot Device (B)");
    EXPECT_TRUE(entries[1].needsFirmware);
    EXPECT_EQ(entries[1].deviceType, 7u);
    EXPECT_EQ(entries[1].vid, 0x1234);
    EXPECT_EQ(entries[0].name, "Orvex FPGA Board (A)");
    EXPECT_FALSE(entries[0].needsFirmware);
    EXPECT_EQ(entries[0].deviceType, 1u);
}

TEST_F(UnconfiguredBoards, FirmwareMakesTheBoardLeaveAndComeBackConfigured)
{
    // The claim covers the whole board, so connection 10 is refused on the USB path.
    ASSERT_EQ(host.claimAny(hidPath, 9), win32::errorSuccess);  // any interface names the board
    EXPECT_EQ(host.claimAny(usbPath, 10), win32::errorAccessDenied);
    ASSERT_EQ(host.loadFirmware(usbPath, 9, 7, image(7)), win32::errorSuccess);

    // Loading removes both boot interfaces, USB then HID, before the configured board interface
    // arrives.
    EXPECT_EQ(events, (std::vector<Event>{{usbPath, false}, {hidPath, false}, {boardPath, true}}));
    EXPECT_TRUE(host.snapshot(win32::usbDeviceInterfaceGuid).empty());
    ASSERT_EQ(host.snapshot().size(), 2u);
    EXPECT_EQ(host.snapshot()[1].serial, "B");
    uint32_t error;
    // Connection 10 can claim it, so loading released connection 9's claim on B.
    auto board = host.claim(boardPath, 10, error);  // free again, and a WinUSB device now
    ASSERT_TRUE(board);
    EXPECT_EQ(board->identity().fwMajor, 3);
    EXPECT_EQ(board->identity().fwMinor, 9);
    EXPECT_NE(host.control("list").find("\nB 2a9d:7e41 " + boardPath + " in use none bitstream=0 fw=3.9\n"),
              std::string::npos)
        << "the list shows the version of the image the board runs";
    // The first claim died with the old device: the same connection cannot load into the new one.
    EXPECT_EQ(host.loadFirmware(usbPath, 9, 7, image(7)), win32::errorDeviceNotConnected);
}

TEST_F(UnconfiguredBoards, RefusedFirmwareLeavesTheBoardAsItWas)
{
    ASSERT_EQ(host.claimAny(usbPath, 9), win32::errorSuccess);
    struct Case {
        uint32_t type;
        std::string file;
        std::string message;
    };
    std::string flipped = image(7);
    // Flipping one bit of the last byte leaves the header intact, so the load fails on the
    // checksum.
    flipped.back() ^= 0x40;
    const Case cases[] = {
        {8, image(7), "wrong device type: firmware for type 8 was asked for, the board is type 7"},
        {7, image(8), "wrong device type: the image is for type 8, the board is type 7"},
        {7, "MZ" + image(7).substr(2), "bad magic: not a firmware image"},
        {7, image(7).substr(0, 12), "short file: 12 bytes, the header alone takes 20"},
        {7, flipped, "CRC-32 mismatch"},
    };
    // Each refusal throws FirmwareRefused with a message that starts with the expected text, and
    // leaves no events, the boot interface in place and connection 9's claim held.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        try {
            host.loadFirmware(usbPath, 9, c.type, c.file);
            ADD_FAILURE() << "accepted";
        } catch (const FirmwareRefused& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
        }
        EXPECT_TRUE(events.empty());
        EXPECT_EQ(host.snapshot(win32::usbDeviceInterfaceGuid).size(), 1u);
        EXPECT_EQ(host.claimAny(usbPath, 10), win32::errorAccessDenied);  // still held by 9
    }
    EXPECT_EQ(host.loadFirmware(usbPath, 9, 7, image(7)), win32::errorSuccess);
    try {
        // The claim's result is not checked; only the refusal's message is.
        host.claimAny(boardPath, 9);
        host.loadFirmware(boardPath, 9, 7, image(7));
        ADD_FAILURE() << "a configured board took firmware";
    } catch (const FirmwareRefused& e) {
        EXPECT_STREQ(e.what(), "the board runs its firmware already");
    }
}

TEST(UnconfiguredBoardState, NeedsFirmwareAgainAfterEveryAttachAndTheFolderKeepsNone)
{
    const auto folder = std::filesystem::temp_directory_path() / ("simhost-fw-state-" + std::to_string(::getpid()));
    // Clears a folder left by an earlier run with the same process id.
    std::filesystem::remove_all(folder);
    {
        HostOptions options;
        options.stateDir = folder.string();
        options.boards = {settingsB};
        Host host(options);
        ASSERT_EQ(host.claimAny(usbPath, 1), win32::errorSuccess);
        ASSERT_EQ(host.loadFirmware(usbPath, 1, 7, image(7)), win32::errorSuccess);
        // After a detach and a new attach, B comes back needing firmware, with its boot interface
        // present and no configured board.
        host.control("detach B");
        host.control("attach " + settingsB);
        EXPECT_EQ(host.snapshot(win32::usbDeviceInterfaceGuid).size(), 1u);
        EXPECT_TRUE(host.snapshot().empty());
    }
    // Only .info and .flash files remain; no other kind of file, such as a stored image, is kept.
    for (const auto& file : std::filesystem::directory_iterator(folder))
        EXPECT_TRUE(file.path().extension() == ".info" || file.path().extension() == ".flash") << file.path();
    std::filesystem::remove_all(folder);
}

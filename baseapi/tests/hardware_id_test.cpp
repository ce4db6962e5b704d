// Vendor and product ids from hardware id strings.
#include "src/winusb.h"
#include "CaseName.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvex::core {
namespace {

// A hardware id string and the vendor and product ids expected from it.
struct HardwareIdCase {
    const char* hardwareId;
    int32_t vid;
    int32_t pid;
};

std::ostream& operator<<(std::ostream& out, const HardwareIdCase& c)
{
    return out << c.hardwareId;
}

class ParseHardwareId : public ::testing::TestWithParam<HardwareIdCase> {};

// The ids are read as hex digits after VID_ and PID_.
TEST_P(ParseHardwareId, ReadsBothIdsAsHex)
{
    const auto ids = parseHardwareId(GetParam().hardwareId);
    EXPECT_EQ(ids.first, GetParam().vid);
    EXPECT_EQ(ids.second, GetParam().pid);
}

// The prefixes match in any case, a separator other than & is accepted, and text after the product
// id is ignored. Digits are read only up to the first non-hex character, so 2A9X gives 0x2A9,
// while ZZZZ or nothing after PID_ gives 0.
INSTANTIATE_TEST_SUITE_P(
    Forms, ParseHardwareId,
    ::testing::Values(HardwareIdCase{"USB\\VID_2A9D&PID_7E41&REV_0000", 0x2A9D, 0x7E41},
                      HardwareIdCase{"usb\\vid_2a9d&pid_7e41", 0x2A9D, 0x7E41},
                      HardwareIdCase{"Usb\\Vid_04B4#Pid_00F1\\1234", 0x04B4, 0x00F1},
                      HardwareIdCase{"USB\\VID_2A9D&PID_", 0x2A9D, 0},
                      HardwareIdCase{"USB\\VID_2A9D&PID_7E4", 0x2A9D, 0x7E4},
                      HardwareIdCase{"USB\\VID_2A9X&PID_7E41", 0x2A9, 0x7E41},
                      HardwareIdCase{"USB\\VID_ZZZZ&PID_7E41", 0, 0x7E41}),
                         testsupport::CaseName());

class IncompatibleHardwareId : public ::testing::TestWithParam<const char*> {};

// An id without USB, VID_ and PID_ in that order is refused, and the message quotes it unchanged,
// followed by a source location.
TEST_P(IncompatibleHardwareId, QuotesTheIdUnchanged)
{
    const std::string id = GetParam();
    try {
        parseHardwareId(id);
        FAIL() << "accepted " << id;
    } catch (const std::runtime_error& failure) {
        EXPECT_THAT(failure.what(),
                    ::testing::StartsWith("Failure in enumeration (incompatible HWID string(" + id +
                                          ")). ["));
        EXPECT_THAT(failure.what(), ::testing::HasSubstr(" [baseapi/src/winusb.cpp:"));
    }
}

// The cases are an empty id, PID without its underscore, another bus, a misspelt PID_ and the two
// ids in reverse order.
INSTANTIATE_TEST_SUITE_P(Forms, IncompatibleHardwareId,
                         ::testing::Values("", "USB\\VID_2A9D&PID", "HID\\VID_2A9D&PID_7E41",
                                           "USB\\VID_2A9D&PXD_7E41", "USB\\PID_7E41&VID_2A9D"),
                         testsupport::CaseName());

}  // namespace
}  // namespace orvex::core

// The board protocol against a recording in-memory device.
#include "FailureText.h"
#include "FakeUsbDevice.h"
#include "src/fx3device.h"
#include "src/global.h"
#include "CaseName.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace orvex::core::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Lines = std::vector<std::string>;

// Transfers are sized in these units: a command header takes a whole unit, and block data is
// rounded up to whole units. So a 1-byte write sends 2 units and a 4-byte read receives 1.
constexpr std::size_t unit = 8192;

// Each int is narrowed to uint8_t by the vector's range constructor, so the values must stay
// within 0..255 to mean what they say.
std::vector<uint8_t> bytes(std::initializer_list<int> values)
{
    return std::vector<uint8_t>(values.begin(), values.end());
}

// Each test gets a fresh recording fake and a board built on it, and checks what the board did
// through usb->takeCalls().
class Fx3DeviceTest : public ::testing::Test {
protected:
    std::shared_ptr<FakeUsbDevice> usb = std::make_shared<FakeUsbDevice>();
    // This member is declared after usb because members are initialised in declaration order, and
    // the board needs the fake to exist already.
    Fx3Device board{usb};
};

// One line per operation, for comparing whole runs; a vendor request shows its value and index.
Lines describe(const std::vector<UsbCall>& calls)
{
    Lines lines;
    for (const auto& c : calls) {
        switch (c.kind) {
        case UsbCall::Control:
            lines.push_back("control " + std::string(c.in ? "in " : "out ") +
                            std::to_string(c.request) + " value " + std::to_string(c.value) +
                            " index " + std::to_string(c.index) + " len " +
                            std::to_string(c.length));
            break;
        case UsbCall::Bulk:
            lines.push_back("bulk " + std::string(c.in ? "in " : "out ") +
                            std::to_string(c.endpoint) + " len " + std::to_string(c.length) +
                            " timeout " + std::to_string(c.timeout));
            break;
        case UsbCall::ResetPipe:
            lines.push_back("reset pipe " + std::string(c.in ? "in " : "out ") +
                            std::to_string(c.endpoint));
            break;
        case UsbCall::ResetDevice:
            lines.push_back("reset device");
            break;
        case UsbCall::SetTimeout:
            // A timeout change carries its new value in the length field of the record.
            lines.push_back("timeout " + std::to_string(c.length));
            break;
        }
    }
    return lines;
}

// The arguments for buildCommandHeader and the eight bytes it must produce.
struct HeaderCase {
    uint32_t address;
    std::size_t length;
    bool read;
    bool constantAddress;
    std::vector<uint8_t> expected;
};

std::ostream& operator<<(std::ostream& out, const HeaderCase& c)
{
    return out << (c.read ? "read" : "write") << std::hex << " at 0x" << c.address << " length 0x"
               << c.length << (c.constantAddress ? " constant" : "");
}

class CommandHeaderTest : public ::testing::TestWithParam<HeaderCase> {};

// The header holds a 24-bit length in bytes 0 to 2, a mode byte in byte 3 and the 32-bit address
// in bytes 4 to 7. Both numbers are stored least significant byte first, so address 0xA1B2C3D4
// becomes D4 C3 B2 A1.
TEST_P(CommandHeaderTest, LaysOutLengthModeAndAddressLittleEndian)
{
    const HeaderCase& c = GetParam();
    uint8_t header[8] = {};
    buildCommandHeader(header, c.address, c.length, c.read, c.constantAddress);
    EXPECT_EQ(std::vector<uint8_t>(header, header + 8), c.expected);
}

// The mode byte sets bit 7 for a write and bit 6 unless the address is constant: a write gives
// 0xC0, a constant write 0x80, a read 0x40 and a constant read 0x00. Length 0xFFFFFF is the
// largest that fits the three length bytes.
INSTANTIATE_TEST_SUITE_P(
    Headers, CommandHeaderTest,
    ::testing::Values(
        HeaderCase{0x10, 4, false, false, bytes({0x04, 0, 0, 0xC0, 0x10, 0, 0, 0})},
        HeaderCase{0x10, 4, false, true, bytes({0x04, 0, 0, 0x80, 0x10, 0, 0, 0})},
        HeaderCase{0x10, 4, true, false, bytes({0x04, 0, 0, 0x40, 0x10, 0, 0, 0})},
        HeaderCase{0x10, 4, true, true, bytes({0x04, 0, 0, 0x00, 0x10, 0, 0, 0})},
        HeaderCase{0xA1B2C3D4, 0xFFFFFF, false, false,
                   bytes({0xFF, 0xFF, 0xFF, 0xC0, 0xD4, 0xC3, 0xB2, 0xA1})},
        HeaderCase{0x84000000, 0, true, false, bytes({0, 0, 0, 0x40, 0, 0, 0, 0x84})}),
                         testsupport::CaseName());

// 0x1000000 is one more than the 24-bit length field can hold, so both directions must refuse it
// before touching the device.
TEST_F(Fx3DeviceTest, BlockLongerThanHeaderFieldFailsAndSendsNothing)
{
    std::vector<uint8_t> data(0x1000000);
    EXPECT_THAT(failureOf([&] { board.writeBlock(0, data.data(), data.size(), 0); }),
                StartsWith("Packet size too large. ["));
    EXPECT_THAT(failureOf([&] { board.readBlock(0, data.data(), data.size(), 0); }),
                StartsWith("Packet size too large. ["));
    EXPECT_TRUE(usb->takeCalls().empty());

    // The largest length that fits is accepted. Its 0xFFFFFF bytes round up to 0x1000000 (2048
    // units), sent behind one header unit.
    board.writeBlock(0, data.data(), 0xFFFFFF, 0);
    const auto calls = usb->takeCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].length, unit + 0x1000000);
}

// A read size, the length of the IN transfer it must cause, and whether the board receives into
// the caller's buffer or its own.
struct ReadCase {
    std::size_t size;
    uint32_t received;   // length of the IN transfer
    bool intoCaller;     // received straight into the caller's buffer
};

std::ostream& operator<<(std::ostream& out, const ReadCase& c)
{
    return out << c.size << " bytes";
}

class ReadBlockTest : public Fx3DeviceTest, public ::testing::WithParamInterface<ReadCase> {};

// A read sends its header in one OUT unit on endpoint 2, then receives on endpoint 6 a length
// rounded up to whole units. The board receives straight into the caller's buffer only when the
// size is already a whole number of units (0 included). Otherwise it receives into its own buffer
// and hands over exactly size bytes.
TEST_P(ReadBlockTest, SendsOneCommandUnitThenReceivesWholeUnits)
{
    const ReadCase& c = GetParam();
    // One extra guard byte of 0xEE shows any write past the requested size.
    std::vector<uint8_t> data(c.size + 1, 0xEE);
    board.readBlock(0x1234, data.data(), c.size, 0);

    const auto calls = usb->takeCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_FALSE(calls[0].in);
    EXPECT_EQ(calls[0].endpoint, 2);
    EXPECT_EQ(calls[0].length, unit);
    uint8_t header[8];
    // A last argument of 0 to readBlock gives the incrementing-address read header.
    buildCommandHeader(header, 0x1234, c.size, true, false);
    EXPECT_EQ(std::vector<uint8_t>(calls[0].data.begin(), calls[0].data.begin() + 8),
              std::vector<uint8_t>(header, header + 8));

    EXPECT_TRUE(calls[1].in);
    EXPECT_EQ(calls[1].endpoint, 6);
    EXPECT_EQ(calls[1].length, c.received);
    // Comparing the pointer the fake saw with the caller's buffer tells which buffer the board
    // received into.
    EXPECT_EQ(calls[1].buffer == data.data(), c.intoCaller);
    // The caller gets exactly the first size bytes the board delivered, and nothing behind them.
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + c.size, calls[1].data.begin()));
    EXPECT_EQ(data[c.size], 0xEE);
}

// The sizes cover zero, less than a unit, exactly one unit, one byte past a unit (2 units
// received) and several whole units.
INSTANTIATE_TEST_SUITE_P(Sizes, ReadBlockTest,
                         ::testing::Values(ReadCase{0, 0, true}, ReadCase{4, unit, false},
                                           ReadCase{unit, unit, true},
                                           ReadCase{unit + 1, 2 * unit, false},
                                           ReadCase{4 * unit, 4 * unit, true}),
                         testsupport::CaseName());

// A write size and the total bytes of its single OUT transfer: one header unit plus the data
// rounded up to whole units.
struct WriteCase {
    std::size_t size;
    uint32_t sent;
};

std::ostream& operator<<(std::ostream& out, const WriteCase& c)
{
    return out << c.size << " bytes";
}

class WriteBlockTest : public Fx3DeviceTest, public ::testing::WithParamInterface<WriteCase> {};

// The header and the data go out together on endpoint 2, with the data starting at offset unit. A
// last argument of 1 selects the constant-address header.
TEST_P(WriteBlockTest, SendsCommandUnitAndPaddedDataInOneTransfer)
{
    const WriteCase& c = GetParam();
    std::vector<uint8_t> data(c.size);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 7 + 3);
    board.writeBlock(0x20, data.data(), data.size(), 1);

    const auto calls = usb->takeCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_FALSE(calls[0].in);
    EXPECT_EQ(calls[0].endpoint, 2);
    EXPECT_EQ(calls[0].length, c.sent);
    uint8_t header[8];
    buildCommandHeader(header, 0x20, c.size, false, true);
    EXPECT_TRUE(std::equal(header, header + 8, calls[0].data.begin()));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), calls[0].data.begin() + unit));
}

// 0 bytes send only the header unit, 1 byte and unit bytes each take one data unit, and unit+1
// bytes take two.
INSTANTIATE_TEST_SUITE_P(Sizes, WriteBlockTest,
                         ::testing::Values(WriteCase{0, unit}, WriteCase{1, 2 * unit},
                                           WriteCase{unit, 2 * unit},
                                           WriteCase{unit + 1, 3 * unit}),
                         testsupport::CaseName());

// The board builds each transfer in a scratch buffer that it keeps between calls. The first write
// grows it to 3 units. A later, shorter write reuses it without clearing it, so its padding still
// holds bytes from the earlier write.
TEST_F(Fx3DeviceTest, CommandUnitAndPaddingKeepWhatScratchHeld)
{
    // The temporary vector lives until the end of the full expression, so its pointer stays valid
    // for the whole call.
    board.writeBlock(0, std::vector<uint8_t>(2 * unit, 0xAB).data(), 2 * unit, 0);
    const uint8_t one = 0x5A;
    board.writeBlock(0, &one, 1, 0);
    const auto calls = usb->takeCalls();
    ASSERT_EQ(calls.size(), 2u);
    // First growth is zero-filled behind the header.
    EXPECT_EQ(calls[0].data[8], 0);
    EXPECT_EQ(calls[0].data[unit - 1], 0);
    const auto& second = calls[1].data;
    ASSERT_EQ(second.size(), 2 * unit);
    // The single new byte lands at offset unit.
    EXPECT_EQ(second[unit], 0x5A);
    // The padding behind it still holds 0xAB from the first write.
    EXPECT_EQ(second[unit + 1], 0xAB);
    EXPECT_EQ(second.back(), 0xAB);
}

// A register write is a 4-byte incrementing-address block write: a header, then one padded unit
// with the value least significant byte first. A register read is a 4-byte block read: a header
// unit out, then one unit in, whose first four bytes form the value.
TEST_F(Fx3DeviceTest, RegisterWriteAndReadAreFourByteBlocks)
{
    board.writeRegister(0x10, 0x11223344);
    const uint32_t value = board.readRegister(0x10);

    const auto calls = usb->takeCalls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].length, 2 * unit);
    EXPECT_EQ(std::vector<uint8_t>(calls[0].data.begin(), calls[0].data.begin() + 8),
              bytes({0x04, 0, 0, 0xC0, 0x10, 0, 0, 0}));
    EXPECT_EQ(std::vector<uint8_t>(calls[0].data.begin() + unit, calls[0].data.begin() + unit + 4),
              bytes({0x44, 0x33, 0x22, 0x11}));
    EXPECT_EQ(std::vector<uint8_t>(calls[1].data.begin(), calls[1].data.begin() + 8),
              bytes({0x04, 0, 0, 0x40, 0x10, 0, 0, 0}));
    EXPECT_EQ(calls[2].length, unit);
    const auto& in = calls[2].data;
    // The value is assembled least significant byte first from whatever the fake delivered.
    EXPECT_EQ(value, static_cast<uint32_t>(in[0] | in[1] << 8 | in[2] << 16 | in[3] << 24));
}

// A raw text field as the device returns it, and the text the board must make of it.
struct TextFieldCase {
    std::vector<uint8_t> field;
    std::string expected;
};

// Names the case by its text and the byte that ended it, or notes that the text filled the whole
// field.
std::ostream& operator<<(std::ostream& out, const TextFieldCase& c)
{
    out << c.expected;
    if (c.expected.size() < c.field.size())
        return out << " then 0x" << std::hex << int(c.field[c.expected.size()]);
    return out << " to the field end";
}

class SerialNumberTest : public Fx3DeviceTest, public ::testing::WithParamInterface<TextFieldCase> {};

// The serial number comes from vendor IN request 8 with value 0x10 and 16 bytes. The text stops at
// the first 0 or 0xFF byte, or at the end of the field.
TEST_P(SerialNumberTest, TextEndsAtZeroErasedByteOrFieldEnd)
{
    // The fake answers control requests looked up by request and value.
    usb->controlAnswers[{8, 0x10}] = GetParam().field;
    EXPECT_EQ(board.getSerialNumber(), GetParam().expected);
    EXPECT_EQ(describe(usb->takeCalls()), Lines{"control in 8 value 16 index 0 len 16"});
}

// The text must be no longer than size, because it is copied over the start of the fill without a
// bound check.
std::vector<uint8_t> field(const std::string& text, std::size_t size, uint8_t fill)
{
    std::vector<uint8_t> f(size, fill);
    std::copy(text.begin(), text.end(), f.begin());
    return f;
}

// In the last case the literal is split after \xFF, because a hex escape would otherwise swallow
// the C and D that follow as digits.
INSTANTIATE_TEST_SUITE_P(
    Fields, SerialNumberTest,
    ::testing::Values(TextFieldCase{field("OX7E41A0000001", 16, 0), "OX7E41A0000001"},
                      TextFieldCase{field("OX7E41A0000001", 16, 0xFF), "OX7E41A0000001"},
                      TextFieldCase{field("0123456789ABCDEF", 16, 0), "0123456789ABCDEF"},
                      TextFieldCase{field("", 16, 0xFF), ""},
                      TextFieldCase{field("AB\xFF" "CD", 16, 0), "AB"}),
                         testsupport::CaseName());

// The derivate field is 32 bytes from request 8 with value 0x20. Byte 0 is the id and the rest is
// text. Each getter sends its own request, which is why four identical calls are recorded.
TEST_F(Fx3DeviceTest, DerivateIdAndTextShareOneField)
{
    usb->controlAnswers[{8, 0x20}] = field("\x03VKA12-S", 32, 0xFF);
    EXPECT_EQ(board.getDerivateId(), 3);
    EXPECT_EQ(board.getDerivateInfo(), "VKA12-S");
    // The literal is split after \x7F so the digit 0 is not read into the escape. The 31 digits
    // fill the field, so the text ends at the field end with no terminator.
    usb->controlAnswers[{8, 0x20}] = field("\x7F" "0123456789012345678901234567890", 32, 0);
    EXPECT_EQ(board.getDerivateId(), 127);
    EXPECT_EQ(board.getDerivateInfo(), "0123456789012345678901234567890");
    EXPECT_EQ(describe(usb->takeCalls()), Lines(4, "control in 8 value 32 index 0 len 32"));
}

// Id bytes of 0x80 and above come out negative, and the conversion to the id refuses them. The
// text after them is not affected.
TEST_F(Fx3DeviceTest, ErasedDerivateIdFailsWhileItsTextStillReads)
{
    for (uint8_t id : {0x80, 0xFF}) {
        usb->controlAnswers[{8, 0x20}] = field(std::string(1, static_cast<char>(id)) + "VKA", 32, 0xFF);
        EXPECT_EQ(failureOf([&] { board.getDerivateId(); }),
                  "bad numeric conversion: negative overflow");
        EXPECT_EQ(board.getDerivateInfo(), "VKA");
    }
}

// A full 64-byte user id with no terminator is returned whole, and an erased field gives an empty
// string.
TEST_F(Fx3DeviceTest, UserIdReadsSixtyFourBytesAtPosition0x40)
{
    usb->controlAnswers[{8, 0x40}] = field(std::string(64, 'u'), 64, 0);
    EXPECT_EQ(board.getUserId(), std::string(64, 'u'));
    usb->controlAnswers[{8, 0x40}] = field("", 64, 0xFF);
    EXPECT_EQ(board.getUserId(), "");
    EXPECT_EQ(describe(usb->takeCalls()), Lines(2, "control in 8 value 64 index 0 len 64"));
}

// setUserId sends vendor OUT request 7 with value 0x40 and always 64 bytes: the text, then 0xFF
// padding. 63 characters leave exactly one padding byte.
TEST_F(Fx3DeviceTest, SetUserIdPadsWithErasedBytes)
{
    board.setUserId(std::string(63, 'x'));
    board.setUserId("");
    const auto calls = usb->takeCalls();
    EXPECT_EQ(describe(calls), Lines(2, "control out 7 value 64 index 0 len 64"));
    EXPECT_EQ(calls[0].data, field(std::string(63, 'x'), 64, 0xFF));
    EXPECT_EQ(calls[1].data, std::vector<uint8_t>(64, 0xFF));
}

// 64 characters leave no room for padding and are refused. The failure text carries the message,
// then a source location, and the same message is printed to stdout with an ERR prefix. Nothing
// reaches the device.
TEST_F(Fx3DeviceTest, OverlongUserIdIsRefusedLoggedAndNotSent)
{
    ::testing::internal::CaptureStdout();
    const std::string text = failureOf([&] { board.setUserId(std::string(64, 'x')); });
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(text, StartsWith("User id is limited to 63 bytes. ["));
    EXPECT_THAT(text, HasSubstr("fx3device.cpp:"));
    EXPECT_EQ(out, "ERR: User id is limited to 63 bytes.\n");
    EXPECT_TRUE(usb->takeCalls().empty());
}

// The version comes from vendor IN request 2 with value 4 and 4 bytes. Major and minor are bytes 0
// and 1 taken as signed, so 0xFF gives -1 and 0x80 gives -128. Build comes out 0 in both runs.
TEST_F(Fx3DeviceTest, FirmwareVersionBytesAreSigned)
{
    // The outputs start at 9 so that any output the board left unset would show.
    int32_t major = 9, minor = 9, build = 9;
    usb->controlAnswers[{2, 4}] = bytes({0x01, 0x02, 0x33, 0x44});
    board.getFirmwareVersion(&major, &minor, &build);
    EXPECT_EQ(std::vector<int32_t>({major, minor, build}), std::vector<int32_t>({1, 2, 0}));
    usb->controlAnswers[{2, 4}] = bytes({0xFF, 0x80});
    board.getFirmwareVersion(&major, &minor, &build);
    EXPECT_EQ(std::vector<int32_t>({major, minor, build}), std::vector<int32_t>({-1, -128, 0}));
    EXPECT_EQ(describe(usb->takeCalls()), Lines(2, "control in 2 value 4 index 0 len 4"));
}

// When the device throws, its exception text becomes the failure and the outputs keep their
// earlier 7s. Once the fault is cleared, the same board answers again.
TEST_F(Fx3DeviceTest, FailedOperationLeavesOutputsAndBoardUsable)
{
    usb->fault = [](const UsbCall&) { throw std::runtime_error("pipe gone"); };
    int32_t major = 7, minor = 7, build = 7;
    EXPECT_EQ(failureOf([&] { board.getFirmwareVersion(&major, &minor, &build); }), "pipe gone");
    EXPECT_EQ(std::vector<int32_t>({major, minor, build}), std::vector<int32_t>({7, 7, 7}));
    usb->fault = nullptr;
    usb->controlAnswers[{2, 4}] = bytes({1, 4});
    board.getFirmwareVersion(&major, &minor, &build);
    EXPECT_EQ(minor, 4);
}

TEST_F(Fx3DeviceTest, ResetFpgaIsVendorRequest6WithoutData)
{
    board.resetFpga();
    EXPECT_EQ(describe(usb->takeCalls()), Lines{"control out 6 value 0 index 0 len 0"});
}

// The configuration requests: each is an IN request with value 0, index 0 and one status byte.
const std::string startConfiguration = "control in 4 value 0 index 0 len 1";
const std::string endConfiguration = "control in 5 value 0 index 0 len 1";

// Each configuration test starts from a remembered device timeout of 2500, and both status
// requests answer 1, which the board takes as success.
class ProgramFpgaTest : public Fx3DeviceTest {
protected:
    void SetUp() override
    {
        usb->timeout = 2500;
        usb->controlAnswers[{4, 0}] = bytes({1});
        usb->controlAnswers[{5, 0}] = bytes({1});
    }
};

// A configuration first checks InitB with request 4, resets OUT pipe 2 and raises the timeout to
// 10000 for the bulk transfer. It then puts back the remembered 2500, checks Done with request 5,
// resets the device and sends request 6 to reset the FPGA.
TEST_F(ProgramFpgaTest, SendsDesignAndTrailerUnderRaisedTimeoutThenResets)
{
    const std::vector<uint8_t> design = bytes({0x55, 0x99, 0xAA, 0x66, 0x01});
    board.programFpga(design.data(), static_cast<int32_t>(design.size()));
    const auto calls = usb->takeCalls();
    EXPECT_EQ(describe(calls),
              (Lines{startConfiguration, "reset pipe out 2", "timeout 10000",
                     "bulk out 2 len 21 timeout 10000", "timeout 2500", endConfiguration,
                     "reset device", "control out 6 value 0 index 0 len 0"}));
    // The bulk data is the design followed by 16 bytes of 0xFF, so 5 design bytes make the 21-byte
    // transfer.
    std::vector<uint8_t> expected = design;
    expected.resize(design.size() + 16, 0xFF);
    EXPECT_EQ(calls[3].data, expected);
    EXPECT_EQ(usb->timeout, 2500u);
}

// A null design of size 0 still runs every step, and the bulk transfer carries only the 16-byte
// trailer.
TEST_F(ProgramFpgaTest, EmptyDesignSendsOnlyTheTrailer)
{
    board.programFpga(nullptr, 0);
    const auto calls = usb->takeCalls();
    ASSERT_EQ(calls.size(), 8u);
    EXPECT_EQ(calls[3].data, std::vector<uint8_t>(16, 0xFF));
}

// Which operations fail during a configuration.
enum class ProgramFault {
    None,
    Transfer,           // the design transfer
    RaisedTimeout,      // raising the timeout for the transfer
    Restore,            // setting the remembered timeout again after a good transfer
    TransferAndRestore, // the transfer, then setting the remembered timeout again
    BoardPulled,        // the transfer and everything after it
    EndConfiguration,   // ending the configuration
};

// initB and done are the status bytes the two configuration requests answer, size is passed to
// programFpga, and sequence lists the calls the fake must record.
struct ProgramFailureCase {
    const char* name;
    int initB;
    int done;
    ProgramFault fault;
    int32_t size;
    std::string text;  // start of the failure text
    Lines sequence;
    // The fake's timeout once programFpga has returned; 2500 means it was put back.
    uint32_t timeoutAfter = 2500;
};

const char* const transferFailure = "Failed to write data to device (using bulk transfer).";

class ProgramFpgaFailureTest : public ProgramFpgaTest,
                               public ::testing::WithParamInterface<ProgramFailureCase> {};

// Whatever fails, the board still tries to restore the timeout and end the configuration where the
// device allows it, and it reports the first failure. A call the hook throws for is not recorded,
// so the expected sequences leave it out.
TEST_P(ProgramFpgaFailureTest, EndsConfigurationAndKeepsTheFirstFailure)
{
    const ProgramFailureCase& c = GetParam();
    usb->controlAnswers[{4, 0}] = bytes({c.initB});
    usb->controlAnswers[{5, 0}] = bytes({c.done});
    // Set by the first injected failure. In the BoardPulled case it makes every later call fail
    // too.
    bool transferFailed = false;
    usb->fault = [&](const UsbCall& call) {
        const bool transfer = call.kind == UsbCall::Bulk;
        // The restore is told apart from the raise by its value: 2500 is the remembered timeout
        // and 10000 the raised one.
        const bool restore = call.kind == UsbCall::SetTimeout && call.length == 2500;
        if ((c.fault == ProgramFault::Transfer && transfer) ||
            (c.fault == ProgramFault::Restore && restore) ||
            (c.fault == ProgramFault::TransferAndRestore && (transfer || restore)) ||
            (c.fault == ProgramFault::BoardPulled && (transfer || transferFailed))) {
            transferFailed = true;
            throw std::runtime_error(transfer ? transferFailure : "Device not connected.");
        }
        if (c.fault == ProgramFault::RaisedTimeout && call.kind == UsbCall::SetTimeout &&
            call.length == 10000)
            throw std::runtime_error("Can't set USB transfer timeout.");
        if (c.fault == ProgramFault::EndConfiguration && call.kind == UsbCall::Control &&
            call.request == 5)
            throw std::runtime_error("Failure in control transfer.");
    };
    // Only 4 design bytes exist. The Oversize case passes 0x7FFFFFFF, which with the 16-byte
    // trailer exceeds the int32 range, so the conversion fails before any bulk transfer.
    const uint8_t design[4] = {1, 2, 3, 4};
    EXPECT_THAT(failureOf([&] { board.programFpga(design, c.size); }), StartsWith(c.text));
    EXPECT_EQ(describe(usb->takeCalls()), c.sequence);
    EXPECT_EQ(usb->timeout, c.timeoutAfter);
}

// An InitB of 0 stops before the transfer. A Done of 0 fails only after the transfer and the
// restore, and skips both resets. Whenever the restore fails, the fake keeps 10000.
INSTANTIATE_TEST_SUITE_P(
    Failures, ProgramFpgaFailureTest,
    ::testing::Values(
        ProgramFailureCase{"InitB", 0, 1, ProgramFault::None, 4, "FPGA - InitB has not been toggled. [",
                           {startConfiguration, endConfiguration}},
        // The configuration that InitB refused cannot be ended either: InitB is still the cause.
        ProgramFailureCase{"InitBThenEndFails", 0, 1, ProgramFault::EndConfiguration, 4,
                           "FPGA - InitB has not been toggled. [", {startConfiguration}},
        ProgramFailureCase{"Done", 1, 0, ProgramFault::None, 4,
                           "FPGA - Done pin has not been toggled, data corruption or invalid "
                           "design. [",
                           {startConfiguration, "reset pipe out 2", "timeout 10000",
                            "bulk out 2 len 20 timeout 10000", "timeout 2500", endConfiguration}},
        ProgramFailureCase{"Transfer", 1, 1, ProgramFault::Transfer, 4, transferFailure,
                           {startConfiguration, "reset pipe out 2", "timeout 10000",
                            "timeout 2500", endConfiguration}},
        ProgramFailureCase{"RaisedTimeout", 1, 1, ProgramFault::RaisedTimeout, 4,
                           "Can't set USB transfer timeout.",
                           {startConfiguration, "reset pipe out 2", "timeout 2500",
                            endConfiguration}},
        // The configuration is still ended; the pipes keep the raised timeout.
        ProgramFailureCase{"Restore", 1, 1, ProgramFault::Restore, 4, "Device not connected.",
                           {startConfiguration, "reset pipe out 2", "timeout 10000",
                            "bulk out 2 len 20 timeout 10000", endConfiguration},
                           10000},
        ProgramFailureCase{"TransferAndRestore", 1, 1, ProgramFault::TransferAndRestore, 4,
                           transferFailure,
                           {startConfiguration, "reset pipe out 2", "timeout 10000",
                            endConfiguration},
                           10000},
        ProgramFailureCase{"BoardPulled", 1, 1, ProgramFault::BoardPulled, 4, transferFailure,
                           {startConfiguration, "reset pipe out 2", "timeout 10000"}, 10000},
        ProgramFailureCase{"Oversize", 1, 1, ProgramFault::None, 0x7FFFFFFF,
                           "bad numeric conversion: positive overflow",
                           {startConfiguration, "reset pipe out 2", "timeout 10000",
                            "timeout 2500", endConfiguration}}),
    [](const auto& info) { return std::string(info.param.name); });

// Each read is an OUT command followed by an IN transfer. With two threads reading 200 times each,
// the 800 recorded calls must pair up in order, with both halves of each pair from the same
// thread. That holds only if the board keeps the device to itself across a command and its data.
TEST_F(Fx3DeviceTest, TwoThreadsOnOneBoardNeverSplitACommandFromItsData)
{
    // Yield after every transfer so an unguarded board would interleave.
    usb->afterBulk = [] { std::this_thread::yield(); };
    constexpr int rounds = 200;
    auto reader = [&] {
        // Each thread has its own buffer, so only the board is shared.
        std::vector<uint8_t> data(unit);
        for (int i = 0; i < rounds; ++i)
            board.readBlock(0, data.data(), data.size(), 0);
    };
    std::thread first(reader);
    std::thread second(reader);
    first.join();
    second.join();
    const auto calls = usb->takeCalls();
    ASSERT_EQ(calls.size(), 4u * rounds);
    // Calls are checked in pairs: each even position is a command, and the one after it is its
    // data.
    for (std::size_t i = 0; i < calls.size(); i += 2) {
        EXPECT_FALSE(calls[i].in);
        EXPECT_TRUE(calls[i + 1].in);
        EXPECT_EQ(calls[i].thread, calls[i + 1].thread) << "transfer " << i;
    }
}

// setTimeout passes the value straight to the device.
TEST_F(Fx3DeviceTest, SetTimeoutReachesTheDevice)
{
    board.setTimeout(4321);
    EXPECT_EQ(usb->getTimeout(), 4321u);
}

}  // namespace
}  // namespace orvex::core::testing

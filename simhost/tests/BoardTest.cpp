// The board model without sockets: OUT stream parsing, designs, flash, vendor requests.
#include "Board.h"
#include "DesignImage.h"
#include "Designs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>

using namespace simhost;

namespace {

constexpr uint32_t unit = Board::transferUnit;

// Fixed identity with serial UNIT0001 and firmware 1 and -2 (the version request test below sees
// -2 as byte 0xFE). The information memory comes from default settings and the flash starts all
// 0xFF. The backing is optional.
std::unique_ptr<Board> makeBoard(std::unique_ptr<FlashBacking> flashBacking = nullptr)
{
    BoardIdentity id;
    id.vid = 0x2A9D;
    id.pid = 0x7E41;
    id.serial = "UNIT0001";
    id.pipes = BoardSettings().pipes;
    id.maxTransfer = 0x200000;
    id.packetSize = 1024;
    id.fwMajor = 1;
    id.fwMinor = -2;
    BoardSettings settings;
    return std::make_unique<Board>(id, makeInfoMemory(settings, id.serial), PagedMemory(Flash::size, 0xFF),
                                   std::move(flashBacking));
}

// Header unit: word 0 holds the length, bit 30 for an incrementing address and bit 31 for a write;
// word 1 holds the address. A 4-byte incrementing write gives word 0 0xC0000004. The 0x5A filler
// shows that the board reads only these two words.
std::string commandUnit(bool write, bool incrementing, uint32_t length, uint32_t address)
{
    std::string bytes(unit, '\x5A');  // the rest of the unit carries no meaning
    uint32_t word0 = length | (incrementing ? 1u << 30 : 0) | (write ? 1u << 31 : 0);
    std::memcpy(bytes.data(), &word0, 4);
    std::memcpy(bytes.data() + 4, &address, 4);
    return bytes;
}

// Data is padded with 0x77 to whole units after the header. Five bytes make the header plus one
// unit. An empty write is the header alone, since (0 + unit - 1) / unit is 0.
std::string writeCommand(uint32_t address, const std::string& data, bool incrementing = true)
{
    std::string bytes = commandUnit(true, incrementing, static_cast<uint32_t>(data.size()), address) + data;
    bytes.resize(unit + (data.size() + unit - 1) / unit * unit, '\x77');
    return bytes;
}

// A read is the header unit alone, with no payload.
std::string readCommand(uint32_t address, uint32_t length, bool incrementing = true)
{
    return commandUnit(false, incrementing, length, address);
}

// Cuts the stream into writes of at most chunk bytes; SIZE_MAX gives one write, and an empty
// stream makes no call.
void feed(Board& board, const std::string& bytes, std::size_t chunk = SIZE_MAX)
{
    for (std::size_t at = 0; at < bytes.size(); at += chunk)
        board.writeOut(reinterpret_cast<const uint8_t*>(bytes.data()) + at, std::min(chunk, bytes.size() - at));
}

// Builds a vendor request to the device: 0xC0 for IN, 0x40 for OUT, index 0. The length is cut to
// 16 bits, and an OUT request asks for no IN bytes.
ControlResult request(Board& board, bool in, uint8_t request, uint16_t value, uint32_t length,
                             const std::string& out = {})
{
    SetupPacket setup{uint8_t(in ? 0xC0 : 0x40), request, value, 0, uint16_t(length)};
    return board.controlTransfer(setup, out, in ? length : 0);
}

// A bitstream as the host sends it: bit order reversed per byte.
std::string bitstream(const std::vector<uint8_t>& onDisk)
{
    std::string bytes(onDisk.size(), '\0');
    std::transform(onDisk.begin(), onDisk.end(), bytes.begin(),
                   [](uint8_t b) { return static_cast<char>(designs::reverseBits(b)); });
    return bytes;
}

// 0xFF filler, then the sync bytes AA 99 55 66 at syncAt, followed by the design word high byte
// first. With syncAt 48 the image is 112 bytes and the word sits at bytes 52 to 55.
std::vector<uint8_t> tinyDesign(uint32_t word, std::size_t syncAt = 48)
{
    std::vector<uint8_t> image(syncAt + 64, 0xFF);
    const uint8_t tail[] = {0xAA, 0x99, 0x55, 0x66, uint8_t(word >> 24), uint8_t(word >> 16), uint8_t(word >> 8),
                            uint8_t(word)};
    std::copy(std::begin(tail), std::end(tail), image.begin() + syncAt);
    return image;
}

// Vendor request 4 starts a configuration and must answer 1. The bitstream follows on the OUT
// stream, and request 5 gives the done byte returned here.
uint8_t configure(Board& board, const std::vector<uint8_t>& onDisk, std::size_t chunk = SIZE_MAX)
{
    EXPECT_EQ(request(board, true, 4, 0, 1).in, std::string(1, '\1'));
    feed(board, bitstream(onDisk), chunk);
    return static_cast<uint8_t>(request(board, true, 5, 0, 1).in.at(0));
}

std::string bytesOf(const Spans& spans)
{
    std::string bytes;
    for (const Span& span : spans)
        bytes.append(reinterpret_cast<const char*>(span.data), span.size);
    return bytes;
}

// A timeout of 0 makes the read wait rather than time out, as the held-back flash read below
// relies on. The callback always returns false, and any result but Data fails the test.
std::string readIn(Board& board, std::size_t max = SIZE_MAX)
{
    Spans out;
    auto result = board.readIn(max, 0, [] { return false; }, out);
    EXPECT_EQ(result, Board::ReadResult::Data);
    return bytesOf(out);
}

// Pads with zeros to whole units, because the board answers a read in whole units.
std::string padded(const std::string& data)
{
    std::string bytes = data;
    bytes.resize((data.size() + unit - 1) / unit * unit, '\0');
    return bytes;
}

class ExampleBoard : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(configure(*board, tinyDesign(designs::exampleDesignWord)), 1); }
    std::unique_ptr<Board> board = makeBoard();
};

}  // namespace

// The same stream, cut at every kind of place, has the same effect.
class OutStreamChunking : public ExampleBoard, public ::testing::WithParamInterface<std::size_t> {};

// Two reads, two writes and two empty commands. The zero-length read queues nothing, so exactly
// two units come back: 10 bytes of the first block, then the five S bytes that start one unit into
// the second block.
TEST_P(OutStreamChunking, ParsesTheSameWhateverTheWriteSizes)
{
    const std::string first = "first block of ten or more bytes";
    const std::string second(unit + 5, 'S');
    std::string stream = writeCommand(0x100, first) + writeCommand(0x0, "") + readCommand(0x100, 10) +
                         readCommand(0, 0) + writeCommand(0x4000, second) + readCommand(0x4000 + unit, 5);
    feed(*board, stream, GetParam());
    EXPECT_EQ(readIn(*board, unit), padded(first.substr(0, 10)));
    EXPECT_EQ(readIn(*board), padded("SSSSS"));
    EXPECT_EQ(board->readyInBytes(), 0u);
}

// The sizes cut the stream inside the 8-byte header words, just around a unit boundary and across
// several units.
INSTANTIATE_TEST_SUITE_P(ChunkSizes, OutStreamChunking,
                         ::testing::Values(1, 3, 8, 9, 1000, unit - 1, unit, unit + 1, 3 * unit + 7, SIZE_MAX));

// A read of unit + 1 bytes queues two whole units. A 3-byte read leaves the other 2 * unit - 3
// bytes queued for the next read.
TEST_F(ExampleBoard, ReadQueuesWholeUnitsAndAReadTakesWhatIsQueuedUpToItsLength)
{
    feed(*board, writeCommand(0, "abcd") + readCommand(0, unit + 1));
    EXPECT_EQ(board->readyInBytes(), 2u * unit);
    EXPECT_EQ(readIn(*board, 3), "abc");
    EXPECT_EQ(readIn(*board).size(), 2u * unit - 3);
}

struct AddressCase {
    const char* name;
    bool incrementing;
    std::string expectedAt0x40;  // 12 bytes read incrementing from 0x40
    std::string expectedConstantRead;  // 8 bytes read with the constant-address bit
};

class HeaderBits : public ExampleBoard, public ::testing::WithParamInterface<AddressCase> {};

// With the constant bit, all three words land at 0x40 and the last one wins, leaving 0x44 to 0x4B
// zero. resetInPipe drops the rest of the first answer and the queued constant read, so that read
// is sent again on its own. A constant read of 8 bytes returns the word at 0x40 twice.
TEST_P(HeaderBits, ConstantAddressPutsEveryWordOfTheBlockAtTheOneAddress)
{
    feed(*board, writeCommand(0x40, "AAAABBBBCCCC", GetParam().incrementing));
    feed(*board, readCommand(0x40, 12) + readCommand(0x40, 8, false));
    EXPECT_EQ(readIn(*board, 12), GetParam().expectedAt0x40);
    board->resetInPipe();
    feed(*board, readCommand(0x40, 8, false));
    EXPECT_EQ(readIn(*board, 8), GetParam().expectedConstantRead);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, HeaderBits,
    ::testing::Values(AddressCase{"incrementing", true, "AAAABBBBCCCC", "AAAAAAAA"},
                      AddressCase{"constant", false, std::string("CCCC") + std::string(8, '\0'), "CCCCCCCC"}),
    [](const auto& info) { return std::string(info.param.name); });

struct DesignCase {
    const char* name;
    uint32_t word;
    FpgaState state;
    uint32_t ramSize;
};

class Designs : public ::testing::TestWithParam<DesignCase> {};

// Of the 8 bytes written 4 below the end of RAM, only "1234" lands; the rest and any read at the
// end come back as zeros. RAM is 16 MiB for the example design and 64 KiB for the generic one.
TEST_P(Designs, EachDesignHasItsRamAndDropsWhatLiesOutside)
{
    auto board = makeBoard();
    ASSERT_EQ(configure(*board, tinyDesign(GetParam().word)), 1);
    EXPECT_EQ(board->fpgaState(), GetParam().state);
    const uint32_t end = GetParam().ramSize;
    feed(*board, writeCommand(end - 4, "12345678") + readCommand(end - 4, 8) + readCommand(end, 4));
    EXPECT_EQ(readIn(*board, 8), std::string("1234") + std::string(4, '\0'));
    board->resetInPipe();
    feed(*board, readCommand(end, 4));
    EXPECT_EQ(readIn(*board, 4), std::string(4, '\0'));
}

INSTANTIATE_TEST_SUITE_P(Words, Designs,
                         ::testing::Values(DesignCase{"example", designs::exampleDesignWord, FpgaState::Example, 16u << 20},
                                           DesignCase{"generic", 0x12345678, FpgaState::Generic, 64u << 10}),
                         [](const auto& info) { return std::string(info.param.name); });

// With a timeout of 1, a read that gets no answer ends as Timeout.
TEST(Configuration, WithoutADesignWritesAreSwallowedAndReadsNeverAnswer)
{
    auto board = makeBoard();
    feed(*board, writeCommand(0, "data") + readCommand(0, 4));
    EXPECT_EQ(board->readyInBytes(), 0u);
    Spans out;
    EXPECT_EQ(board->readIn(4, 1, [] { return false; }, out), Board::ReadResult::Timeout);
}

struct BitstreamCase {
    const char* name;
    std::vector<uint8_t> onDisk;
    uint8_t done;
    FpgaState state;
};

class Bitstreams : public ::testing::TestWithParam<BitstreamCase> {};

// Fed in 7-byte writes, so the sync search must span write boundaries. Sync at 1020 ends exactly
// at byte 1024 and counts; at 1021 it ends at 1025 and does not. bitstreamBytes counts every byte,
// even when no design is found.
TEST_P(Bitstreams, DoneOnlyForASyncWordInTheFirstKibibyte)
{
    auto board = makeBoard();
    EXPECT_EQ(configure(*board, GetParam().onDisk, 7), GetParam().done);
    EXPECT_EQ(board->fpgaState(), GetParam().state);
    EXPECT_EQ(board->bitstreamBytes(), GetParam().onDisk.size());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Bitstreams,
    ::testing::Values(BitstreamCase{"syncAt48", tinyDesign(designs::flashLoaderWord), 1, FpgaState::FlashLoader},
                      BitstreamCase{"syncEndsAtByte1024", tinyDesign(designs::exampleDesignWord, 1020), 1,
                                    FpgaState::Example},
                      BitstreamCase{"syncPastTheWindow", tinyDesign(designs::exampleDesignWord, 1021), 0,
                                    FpgaState::None},
                      BitstreamCase{"noSync", std::vector<uint8_t>(5000, 0x12), 0, FpgaState::None},
                      BitstreamCase{"empty", {}, 0, FpgaState::None}),
    [](const auto& info) { return std::string(info.param.name); });

// The full-size generated loader is fed in 1 MiB writes.
TEST(Configuration, TheGeneratedFlashLoaderIsRecognised)
{
    auto board = makeBoard();
    EXPECT_EQ(configure(*board, makeDesignImage(designs::flashLoaderWord, designs::bitstreamSize), 1 << 20), 1);
    EXPECT_EQ(board->fpgaState(), FpgaState::FlashLoader);
    EXPECT_EQ(board->bitstreamBytes(), designs::bitstreamSize);
}

// With both signals low the start request answers 0. With only the second one low the start
// answers 1, but done reads 0 and no design is loaded.
TEST(Configuration, SignalsHeldLowFailTheConfiguration)
{
    auto board = makeBoard();
    board->setSignalLow(true, true);
    EXPECT_EQ(request(*board, true, 4, 0, 1).in, std::string(1, '\0'));
    board->setSignalLow(true, false);
    board->setSignalLow(false, true);
    EXPECT_EQ(configure(*board, tinyDesign(designs::exampleDesignWord)), 0);
    EXPECT_EQ(board->fpgaState(), FpgaState::None);
}

// "keep" is written at 0 under the first configuration and reads as zeros after the second.
TEST(Configuration, StartingAConfigurationDropsTheDesignAndItsRam)
{
    auto board = makeBoard();
    ASSERT_EQ(configure(*board, tinyDesign(designs::exampleDesignWord)), 1);
    feed(*board, writeCommand(0, "keep"));
    ASSERT_EQ(configure(*board, tinyDesign(designs::exampleDesignWord)), 1);
    feed(*board, readCommand(0, 4));
    EXPECT_EQ(readIn(*board, 4), std::string(4, '\0'));
}

// Flash is read through the window at flashBase. A 4-byte write at eraseBase plus sector times
// sectorSize erases that sector.
class FlashLoader : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(configure(*board, tinyDesign(designs::flashLoaderWord)), 1); }
    std::string flashAt(uint32_t offset, uint32_t length)
    {
        feed(*board, readCommand(Fpga::flashBase + offset, length));
        std::string bytes = readIn(*board, length);
        board->resetInPipe();  // the rest of the unit
        return bytes;
    }
    void erase(uint32_t sector) { feed(*board, writeCommand(Fpga::eraseBase + sector * Flash::sectorSize, std::string(4, '\0'))); }
    std::unique_ptr<Board> board = makeBoard();
};

// Programming ANDs with the flash: 0xF0 & 0x3C = 0x30 and 0x0F & 0x3C = 0x0C. Erasing sector 2
// brings 0x20000 back to 0xFF but leaves the zero at 0x30000. An erase time of 0 keeps reads from
// waiting.
TEST_F(FlashLoader, ProgrammingAndsIntoTheFlashAndEraseRestoresOnlyItsSector)
{
    board->setEraseTime(std::chrono::milliseconds(0));
    EXPECT_EQ(flashAt(0x20000, 2), "\xFF\xFF");
    feed(*board, writeCommand(Fpga::flashBase + 0x20000, "\xF0\x0F"));
    feed(*board, writeCommand(Fpga::flashBase + 0x20000, "\x3C\x3C"));
    feed(*board, writeCommand(Fpga::flashBase + 0x30000, std::string(1, '\0')));
    EXPECT_EQ(flashAt(0x20000, 2), "\x30\x0C");
    erase(2);
    EXPECT_EQ(flashAt(0x20000, 2), "\xFF\xFF");
    EXPECT_EQ(flashAt(0x30000, 1), std::string(1, '\0'));
}

TEST_F(FlashLoader, OtherAddressesIgnoreWritesAndReadZero)
{
    feed(*board, writeCommand(0x100, "abcd") + writeCommand(Fpga::eraseBase + 0x100, "x"));
    feed(*board, readCommand(0x100, 4));
    EXPECT_EQ(readIn(*board, 4), std::string(4, '\0'));
}

// A read given before the erase is answered at once. One given after it is held back: nothing is
// queued, and a read with timeout 1 ends as Timeout.
TEST_F(FlashLoader, FlashReadsWaitForEveryEraseGivenSoFar)
{
    board->setEraseTime(std::chrono::hours(1));
    feed(*board, readCommand(Fpga::flashBase, 4));
    EXPECT_EQ(board->readyInBytes(), unit);  // asked before the erase
    board->resetInPipe();
    erase(0);
    feed(*board, readCommand(Fpga::flashBase, 4));
    EXPECT_EQ(board->readyInBytes(), 0u);
    Spans out;
    EXPECT_EQ(board->readIn(4, 1, [] { return false; }, out), Board::ReadResult::Timeout);
}

// Three 5 ms erases are queued; the read waits for all of them and then sees erased bytes.
TEST_F(FlashLoader, AHeldBackReadAnswersOnceTheErasesEnd)
{
    board->setEraseTime(std::chrono::milliseconds(5));
    for (uint32_t sector = 0; sector < 3; ++sector)
        erase(sector);
    EXPECT_EQ(flashAt(0, 4), "\xFF\xFF\xFF\xFF");  // waits without a timeout
}

// Keeps nothing and refuses every change while `full` is set, as a full disk would.
class RefusingBacking : public FlashBacking {
public:
    // Holds a reference to the caller's flag, so a test can flip it mid-stream. The flag must
    // outlive the board.
    explicit RefusingBacking(const bool& full) : full(full) {}
    void write(uint64_t, const uint8_t*, std::size_t) override
    {
        if (full)
            throw std::runtime_error("cannot write UNIT0001.flash: No space left on device");
    }
    void sync() override {}

private:
    const bool& full;
};

// The block is a header plus two zero units. The first feed reaches the first data unit, and the
// backing throws. The second data unit, fed once writes succeed again, must be skipped rather than
// programmed. The next write of 0x12 at 0x10 and the read must work, and 0 to 0x0F stay 0xFF.
TEST(RefusedFlashChange, SwallowsTheRestOfItsBlockAndTheNextCommandIsObeyed)
{
    bool full = true;
    std::unique_ptr<Board> board = makeBoard(std::make_unique<RefusingBacking>(full));
    ASSERT_EQ(configure(*board, tinyDesign(designs::flashLoaderWord)), 1);
    // A program of two units, its second unit in a write of its own.
    const std::string block = writeCommand(Fpga::flashBase, std::string(2 * unit, '\0'));
    EXPECT_THROW(feed(*board, block.substr(0, 2 * unit)), std::runtime_error);
    full = false;
    feed(*board, block.substr(2 * unit) + writeCommand(Fpga::flashBase + 0x10, "\x12") +
                     readCommand(Fpga::flashBase, 0x11));
    EXPECT_EQ(readIn(*board, 0x11), std::string(0x10, '\xFF') + "\x12");
    board->resetInPipe();
    feed(*board, readCommand(Fpga::flashBase + unit, 4));
    EXPECT_EQ(readIn(*board, 4), "\xFF\xFF\xFF\xFF") << "the refused block's later data was programmed";
}

// Request 2 with value 4 gives major 1, minor 0xFE and two zero bytes. Request 8 reads the
// information memory at the offset in value, and request 7 writes there. Bytes never written read
// 0xFF, up to the last one at 0x7F.
TEST(VendorRequests, InformationMemoryFieldsAndFirmwareVersion)
{
    auto board = makeBoard();
    EXPECT_EQ(request(*board, true, 2, 4, 4).in, std::string("\x01\xFE\0\0", 4));
    EXPECT_EQ(request(*board, true, 8, 0x10, 16).in, "UNIT0001" + std::string(8, '\xFF'));
    EXPECT_EQ(request(*board, true, 8, 0x20, 8).in, "\x03VKA12-S");
    EXPECT_EQ(request(*board, true, 8, 0x40, 64).in, std::string(64, '\xFF'));
    auto written = request(*board, false, 7, 0x40, 5, "hello");
    EXPECT_FALSE(written.stalled);
    EXPECT_EQ(written.transferred, 5u);
    EXPECT_EQ(request(*board, true, 8, 0x40, 6).in, "hello\xFF");
    EXPECT_EQ(request(*board, true, 8, 0x7F, 1).in, "\xFF");
}

struct StallCase {
    const char* name;
    bool in;
    uint8_t request;
    uint16_t value;
    uint32_t length;
};

class Stalls : public ::testing::TestWithParam<StallCase> {};

TEST_P(Stalls, RequestStallsAndChangesNothing)
{
    auto board = makeBoard();
    auto before = board->infoMemory();
    auto result = request(*board, GetParam().in, GetParam().request, GetParam().value, GetParam().length,
                          GetParam().in ? "" : std::string(GetParam().length, 'x'));
    EXPECT_TRUE(result.stalled);
    EXPECT_EQ(board->infoMemory(), before);
}

// Each case has a wrong direction, a wrong value or an unknown request, or a range past the 0x80
// bytes: 0x7E + 4 = 0x82 and 0x70 + 17 = 0x81.
INSTANTIATE_TEST_SUITE_P(
    Cases, Stalls,
    ::testing::Values(StallCase{"unknownRequest", true, 3, 0, 1}, StallCase{"versionOut", false, 2, 4, 4},
                      StallCase{"versionWrongValue", true, 2, 0, 4}, StallCase{"resetIn", true, 6, 0, 0},
                      StallCase{"writeIn", true, 7, 0x40, 4}, StallCase{"readOut", false, 8, 0x10, 4},
                      StallCase{"writePastTheEnd", false, 7, 0x7E, 4}, StallCase{"readPastTheEnd", true, 8, 0x70, 17}),
    [](const auto& info) { return std::string(info.param.name); });

// 0x80 is a standard device-to-host type. GET_DESCRIPTOR shares number 6 with the vendor reset,
// but here it stalls.
TEST(VendorRequests, StandardRequestTypesStall)
{
    auto board = makeBoard();
    SetupPacket getDescriptor{0x80, 6, 0x0100, 0, 18};
    EXPECT_TRUE(board->controlTransfer(getDescriptor, "", 18).stalled);
}

// Vendor request 6 as OUT resets the FPGA. It drops the queued answer and the 100 bytes of an
// unfinished read command, but keeps RAM. A fresh read then parses from a unit boundary.
TEST_F(ExampleBoard, FpgaResetDropsPendingInDataAndAPartialUnit)
{
    feed(*board, writeCommand(0, "data") + readCommand(0, 4));
    feed(*board, readCommand(0, 4).substr(0, 100));
    EXPECT_FALSE(request(*board, false, 6, 0, 0).stalled);
    EXPECT_EQ(board->readyInBytes(), 0u);
    feed(*board, readCommand(0, 4));
    EXPECT_EQ(readIn(*board, 4), "data");  // RAM kept, parser in step again
}

// Without the reset, the unit - 1 leftover bytes would shift the next header out of step.
TEST_F(ExampleBoard, ResetOfTheOutPipeDropsAPartialUnit)
{
    feed(*board, writeCommand(0, "abcd"));
    feed(*board, readCommand(0, 4).substr(0, unit - 1));
    board->resetOutPipe();
    feed(*board, readCommand(0, 4));
    EXPECT_EQ(readIn(*board), padded("abcd"));
}

// detach from another thread ends a read that waits with no timeout and makes it return Detached.
TEST_F(ExampleBoard, DetachWakesAWaitingRead)
{
    Board::ReadResult result = Board::ReadResult::Data;
    std::thread reader([&] {
        Spans out;
        result = board->readIn(unit, 0, [] { return false; }, out);
    });
    board->detach();
    reader.join();
    EXPECT_EQ(result, Board::ReadResult::Detached);
}

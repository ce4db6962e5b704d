// Prints block throughput of the library beside bare WinUSB transfers of the same sizes, the cost
// of one register read, and the time to read and bit-reverse a full-size design file.
#include "src/fpga.h"

#include <orvex.h>

#include <SimHost.h>
#include <setupapi.h>
#include <winusb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Matches the 8192-byte transferUnit of Fx3Device, so the raw streams below have the library's
// layout.
constexpr std::size_t unit = 8192;
constexpr std::size_t designSize = 9730652;
// Bit 7 marks IN, so 0x86 is IN endpoint 6 and 0x02 is OUT endpoint 2, the endpoints Fx3Device
// uses.
constexpr uint8_t outPipe = 0x02;
constexpr uint8_t inPipe = 0x86;

void check(bool ok, const char* what)
{
    if (!ok)
        throw std::runtime_error(std::string(what) + " failed, error " +
                                 std::to_string(GetLastError()));
}

// The error text can be fetched only once, so it is taken here and nowhere else.
void checkOx(int32_t result, const char* what)
{
    if (result != 0) {
        std::vector<char> text(OX_TEXT_BUFFER_SIZE);
        OxGetLastErrorText(result, text.data());
        throw std::runtime_error(std::string(what) + ": " + text.data());
    }
}

// Seconds per call: best of several timed batches, each at least ~0.1 s long.
double secondsPerCall(const std::function<void()>& call)
{
    // One untimed call first, so first-use costs stay out of the timing.
    call();
    // The batch doubles until one run lasts 0.1 s, then four more runs keep the smallest mean.
    // Example: a 3 ms call stops at 64 calls (192 ms) and returns the best of five 64-call means.
    int batch = 1;
    for (;;) {
        const auto start = Clock::now();
        for (int i = 0; i < batch; ++i)
            call();
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        if (elapsed >= 0.1) {
            double best = elapsed / batch;
            for (int round = 0; round < 4; ++round) {
                const auto again = Clock::now();
                for (int i = 0; i < batch; ++i)
                    call();
                best = std::min(best, std::chrono::duration<double>(Clock::now() - again).count() / batch);
            }
            return best;
        }
        batch *= 2;
    }
}

std::string firstDevicePath()
{
    // Only interface 0 is taken, so the first present board is used, and the check below fails
    // when none is present.
    const GUID guid = {0x3B9FB65E, 0x45C1, 0x4431, {0x89, 0x71, 0xA8, 0xB6, 0x52, 0xC4, 0xB8, 0x18}};
    HDEVINFO set = SetupDiGetClassDevsA(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    check(set != INVALID_HANDLE_VALUE, "SetupDiGetClassDevsA");
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    check(SetupDiEnumDeviceInterfaces(set, nullptr, &guid, 0, &data), "SetupDiEnumDeviceInterfaces");
    DWORD required = 0;
    // This call only learns the size. It reports failure for the null buffer, so its result is not
    // checked.
    SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &required, nullptr);
    // The buffer is at least the struct size, so writing cbSize stays inside it even when required
    // is 0.
    std::vector<char> buffer(std::max<std::size_t>(required, sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)));
    auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(buffer.data());
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    check(SetupDiGetDeviceInterfaceDetailA(set, &data, detail, static_cast<DWORD>(buffer.size()),
                                           nullptr, nullptr),
          "SetupDiGetDeviceInterfaceDetailA");
    std::string path = detail->DevicePath;
    SetupDiDestroyDeviceInfoList(set);
    return path;
}

// The board opened straight through the stand-in, as the library opens it.
class RawBoard {
public:
    // WinUSB needs a handle opened for overlapped I/O. RAW_IO on both pipes sends transfers to the
    // device without WinUSB's own buffering.
    explicit RawBoard(const std::string& path)
    {
        file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
        check(file != INVALID_HANDLE_VALUE, "CreateFileA");
        check(WinUsb_Initialize(file, &usb), "WinUsb_Initialize");
        UCHAR on = TRUE;
        for (UCHAR pipe : {outPipe, inPipe})
            check(WinUsb_SetPipePolicy(usb, pipe, RAW_IO, 1, &on), "WinUsb_SetPipePolicy");
    }
    ~RawBoard()
    {
        WinUsb_Free(usb);
        CloseHandle(file);
    }
    RawBoard(const RawBoard&) = delete;
    RawBoard& operator=(const RawBoard&) = delete;

    void write(const uint8_t* data, std::size_t size)
    {
        ULONG done = 0;
        check(WinUsb_WritePipe(usb, outPipe, const_cast<uint8_t*>(data), static_cast<ULONG>(size),
                               &done, nullptr) &&
                  done == size,
              "WinUsb_WritePipe");
    }
    void read(uint8_t* data, std::size_t size)
    {
        ULONG done = 0;
        check(WinUsb_ReadPipe(usb, inPipe, data, static_cast<ULONG>(size), &done, nullptr) &&
                  done == size,
              "WinUsb_ReadPipe");
    }

private:
    HANDLE file = INVALID_HANDLE_VALUE;
    WINUSB_INTERFACE_HANDLE usb = nullptr;
};

// Only the length word is set, with bit 30 as a non-constant address and bit 31 for writes. The
// address bytes stay zero, matching address 0 in the library calls. Example: a 65536-byte write
// gives 0xC0010000.
std::vector<uint8_t> commandUnit(std::size_t size, bool read)
{
    std::vector<uint8_t> command(unit);
    const uint32_t word = static_cast<uint32_t>(size) | 1u << 30 | (read ? 0u : 1u << 31);
    std::memcpy(command.data(), &word, 4);
    return command;
}

// The example design, in the board's bit order.
std::vector<uint8_t> exampleDesign()
{
    // 4096 bytes of 0xFF with an 8-byte header at offset 48, reversed because
    // OxProgramFpgaFromMemory does no reversal of its own.
    std::vector<uint8_t> design(4096, 0xFF);
    const uint8_t head[] = {0xAA, 0x99, 0x55, 0x66, 'E', 'X', 'D', 'S'};
    std::copy(head, head + 8, design.begin() + 48);
    orvex::core::reverseBits(design.data(), design.size());
    return design;
}

// Decimal units: 1,048,576 bytes in 0.01 s give 104.9 MB/s.
double megabytesPerSecond(std::size_t size, double seconds)
{
    return static_cast<double>(size) / seconds / 1e6;
}

struct Round {
    double oxWrite, rawWrite, oxRead, rawRead;  // seconds per call
};

// rounds arrive by value because nth_element reorders them. With seven rounds, index 3 by ratio is
// the median. The whole round is returned, so the printed times belong to that ratio.
Round medianRound(std::vector<Round> rounds, const std::function<double(const Round&)>& ratio)
{
    auto middle = rounds.begin() + static_cast<std::ptrdiff_t>(rounds.size() / 2);
    std::nth_element(rounds.begin(), middle, rounds.end(),
                     [&](const Round& a, const Round& b) { return ratio(a) < ratio(b); });
    return *middle;
}

void blockThroughput(const std::string& path)
{
    int32_t count = 0, handle = 0;
    // Entry 0 is opened, and OxOpen throws when the list is empty.
    checkOx(OxEnumerate(0x2a9d, 0x7e41, &count), "OxEnumerate");
    checkOx(OxOpen(0, &handle), "OxOpen");
    const auto design = exampleDesign();
    checkOx(OxProgramFpgaFromMemory(handle, design.data(), static_cast<int32_t>(design.size()), 0),
            "OxProgramFpgaFromMemory");

    std::printf("%-10s %14s %14s %7s %14s %14s %7s\n", "block", "OxWriteBlock", "raw write",
                "ratio", "OxReadBlock", "raw read", "ratio");
    // Every size is a whole multiple of 8192, so the library neither pads nor copies, and the raw
    // streams carry the same bytes.
    for (std::size_t size : {std::size_t{8192}, std::size_t{65536}, std::size_t{1} << 20}) {
        std::vector<uint8_t> data(size, 0x5A);
        const auto n = static_cast<int32_t>(size);
        // The same traffic straight through the stand-in: a write is one WritePipe of command unit
        // and data, a read a WritePipe of the command unit and a ReadPipe of the data.
        std::vector<uint8_t> writeStream = commandUnit(size, false);
        writeStream.resize(unit + size, 0x5A);
        const auto readCommand = commandUnit(size, true);

        // The two sides take turns (the board opens for one at a time), and each round gives a ratio,
        // so a change of the machine's load meets both sides of it; the median round is printed.
        std::vector<Round> rounds(7);
        for (Round& round : rounds) {
            round.oxWrite = secondsPerCall([&] { checkOx(OxWriteBlock(handle, 0, data.data(), n, 0), "OxWriteBlock"); });
            round.oxRead = secondsPerCall([&] { checkOx(OxReadBlock(handle, 0, data.data(), n, 0), "OxReadBlock"); });
            // Closed here and reopened after raw leaves its scope, so the two opens never overlap.
            checkOx(OxClose(handle), "OxClose");
            {
                RawBoard raw(path);
                round.rawWrite = secondsPerCall([&] { raw.write(writeStream.data(), writeStream.size()); });
                round.rawRead = secondsPerCall([&] {
                    raw.write(readCommand.data(), readCommand.size());
                    raw.read(data.data(), size);
                });
            }
            checkOx(OxOpen(0, &handle), "OxOpen");
        }
        // A ratio above 1 means the bare transfer was slower than the library call.
        const Round write = medianRound(rounds, [](const Round& r) { return r.rawWrite / r.oxWrite; });
        const Round read = medianRound(rounds, [](const Round& r) { return r.rawRead / r.oxRead; });
        const double oxWrite = write.oxWrite, rawWrite = write.rawWrite;
        const double oxRead = read.oxRead, rawRead = read.rawRead;

        std::printf("%-10zu %9.0f MB/s %9.0f MB/s %7.2f %9.0f MB/s %9.0f MB/s %7.2f\n", size,
                    megabytesPerSecond(size, oxWrite), megabytesPerSecond(size, rawWrite),
                    rawWrite / oxWrite, megabytesPerSecond(size, oxRead),
                    megabytesPerSecond(size, rawRead), rawRead / oxRead);
    }

    uint32_t value = 0;
    // Uses the handle reopened in the last round.
    const double registerRead = secondsPerCall([&] { checkOx(OxReadRegister(handle, 0, &value), "OxReadRegister"); });
    std::printf("OxReadRegister: %.1f us per call\n", registerRead * 1e6);
    checkOx(OxClose(handle), "OxClose");
}

void designFilePass()
{
    const std::string path = "/tmp/orvex_bench_design.bin";
    {
        // Each byte comes from a multiplicative hash of its index, so the file is not one repeated
        // value.
        std::vector<uint8_t> content(designSize);
        for (std::size_t i = 0; i < content.size(); ++i)
            content[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
        // The temporary stream closes at the end of this statement, so the file is complete before
        // it is read.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(content.data()),
                   static_cast<std::streamsize>(content.size()));
    }
    // 9,730,652 bytes make 1,216,331 eight-byte steps plus a 4-byte tail done byte by byte.
    const double readAndReverse = secondsPerCall([&] { orvex::core::readDesignFile(path); });
    std::vector<uint8_t> design = orvex::core::readDesignFile(path);
    // Repeated passes flip the buffer back and forth, which leaves the work per pass unchanged.
    const double reverseOnly = secondsPerCall([&] { orvex::core::reverseBits(design.data(), design.size()); });
    std::remove(path.c_str());
    std::printf("design file of %zu bytes: read and reverse %.2f ms; reversal pass %.2f ms = %.2f GB/s\n",
                designSize, readAndReverse * 1e3, reverseOnly * 1e3,
                static_cast<double>(designSize) / reverseOnly / 1e9);
}

}  // namespace

int main()
{
    try {
        // Errors print only above level 0, so no log line appears.
        OxSetLogLevel(0);
        // host exists before the device lookup and lasts through both measurements.
        simhost::testing::SimHost host;
        blockThroughput(firstDevicePath());
        designFilePass();
        int32_t count = 0;
        // OxCleanup forgets handles without closing their boards. The next OxEnumerate lets go of
        // any board still open.
        OxCleanup();
        OxEnumerate(0, 0, &count);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "orvex_bench: %s\n", failure.what());
        return 1;
    }
    return 0;
}

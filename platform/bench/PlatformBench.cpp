// Bulk throughput through the stand-in against an in-process simulated host, beside a plain Unix
// socketpair that moves the same bytes in the same run. Prints one table; the goal is a ratio of
// at least 0.7 at 1 MiB in both directions.
#include <winusb.h>

#include "Client.h"
#include "SimHost.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Every command occupies a whole unit of this many bytes. A write sends the unit followed by its
// data, and a read sends the unit alone.
constexpr std::size_t unit = 8192;
// Bit 7 of a USB endpoint address marks IN, so commands and written data go out on endpoint 2 and
// read data comes back on IN endpoint 6.
constexpr UCHAR outPipe = 0x02;
constexpr UCHAR inPipe = 0x86;

// Any failed WinUSB or Win32 call throws with the code from GetLastError, which ends the whole run
// in main's catch.
void check(bool ok, const char* what)
{
    if (!ok)
        throw std::runtime_error(std::string(what) + " failed with Win32 error " + std::to_string(GetLastError()));
}

std::vector<UCHAR> commandUnit(bool write, uint32_t length)
{
    std::vector<UCHAR> command(unit);
    // The length takes the low bits, bit 30 is always set and bit 31 marks a write; an 8 KiB write
    // gives 0x2000 | 0x40000000 | 0x80000000 = 0xC0002000. The word is copied in host byte order
    // into the first four bytes, and the rest of the unit stays zero.
    uint32_t word0 = length | 1u << 30 | (write ? 1u << 31 : 0u);
    std::memcpy(command.data(), &word0, 4);
    return command;
}

// Bytes per second of `bytesPerRun` for the stand-in and for the plain socket, each the best of
// five rounds of at least 0.2 s. The rounds alternate, so that a machine busy with other work
// slows both sides alike.
std::pair<double, double> rates(std::size_t bytesPerRun, const std::function<void()>& standIn,
                                const std::function<void()>& plain)
{
    // Runs the transfer until both 0.2 s have passed and at least five runs are done. Only the
    // data bytes count, not the command unit: 1000 runs of 64 KiB in 0.25 s give 65536 * 1000 /
    // 0.25, about 262 MB/s.
    auto round = [bytesPerRun](const std::function<void()>& run) {
        std::size_t runs = 0;
        Clock::time_point start = Clock::now();
        std::chrono::duration<double> spent{};
        do {
            run();
            ++runs;
            spent = Clock::now() - start;
        } while (spent.count() < 0.2 || runs < 5);
        return static_cast<double>(runs * bytesPerRun) / spent.count();
    };
    std::pair<double, double> best{0, 0};
    for (int i = 0; i < 5; ++i) {
        best.first = std::max(best.first, round(standIn));
        best.second = std::max(best.second, round(plain));
    }
    return best;
}

// The stand-in's side: one board with the example design, its pipes set up as the transport does.
class Board {
public:
    // Fails at CreateFileA unless the simulated host offers a board with this path. The pipe
    // policies are set before the design is sent, so that every later transfer, the configuration
    // write included, runs under them.
    Board()
    {
        file = CreateFileA("\\\\?\\usb#vid_2a9d&pid_7e41#OX7E41A0000001#{3b9fb65e-45c1-4431-8971-a8b652c4b818}",
                           GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
        check(file != INVALID_HANDLE_VALUE, "CreateFileA");
        check(WinUsb_Initialize(file, &usb), "WinUsb_Initialize");
        UCHAR on = TRUE;
        // The transfer timeout is in milliseconds and is passed as a 4-byte value, which is why
        // its length is 4.
        ULONG timeout = 10000;
        for (UCHAR pipe : {outPipe, inPipe}) {
            check(WinUsb_SetPipePolicy(usb, pipe, AUTO_CLEAR_STALL, 1, &on), "AUTO_CLEAR_STALL");
            check(WinUsb_SetPipePolicy(usb, pipe, RAW_IO, 1, &on), "RAW_IO");
            check(WinUsb_SetPipePolicy(usb, pipe, PIPE_TRANSFER_TIMEOUT, 4, &timeout), "PIPE_TRANSFER_TIMEOUT");
        }
        configureExampleDesign();
    }
    // The WinUSB interface is freed before the file handle it was made from is closed.
    ~Board()
    {
        WinUsb_Free(usb);
        CloseHandle(file);
    }
    // The board owns both handles, so a copy would free them twice.
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    void write(std::vector<UCHAR>& commandAndData)
    {
        ULONG moved = 0;
        check(WinUsb_WritePipe(usb, outPipe, commandAndData.data(), static_cast<ULONG>(commandAndData.size()),
                               &moved, nullptr),
              "WinUsb_WritePipe");
    }

    // ReadPipe may return fewer bytes than asked for, so reading goes on at the next offset until
    // the buffer is full.
    void read(std::vector<UCHAR>& command, std::vector<UCHAR>& data)
    {
        write(command);
        for (std::size_t at = 0; at < data.size();) {
            ULONG moved = 0;
            check(WinUsb_ReadPipe(usb, inPipe, data.data() + at, static_cast<ULONG>(data.size() - at), &moved,
                                  nullptr),
                  "WinUsb_ReadPipe");
            at += moved;
        }
    }

private:
    void configureExampleDesign()
    {
        // The board undoes the per-byte bit reversal of what it is sent.
        std::vector<UCHAR> design(32, 0xFF);
        for (int b : {0xAA, 0x99, 0x55, 0x66, int{'E'}, int{'X'}, int{'D'}, int{'S'}})
            design.push_back(static_cast<UCHAR>(b));
        design.resize(design.size() + 16, 0xFF);
        // Reverses the bit order of each byte, so that 0x01 becomes 0x80 and 0xFF stays 0xFF.
        for (UCHAR& b : design) {
            UCHAR reversed = 0;
            for (int bit = 0; bit < 8; ++bit)
                reversed = static_cast<UCHAR>(reversed | ((b >> bit) & 1) << (7 - bit));
            b = reversed;
        }
        UCHAR status = 0;
        ULONG moved = 0;
        // A vendor IN request with a 1-byte answer. The board must answer 1, both here and after
        // the design has been written.
        check(WinUsb_ControlTransfer(usb, WINUSB_SETUP_PACKET{0xC0, 4, 0, 0, 1}, &status, 1, &moved, nullptr) &&
                  status == 1,
              "start of configuration");
        write(design);
        check(WinUsb_ControlTransfer(usb, WINUSB_SETUP_PACKET{0xC0, 5, 0, 0, 1}, &status, 1, &moved, nullptr) &&
                  status == 1,
              "end of configuration");
    }

    HANDLE file = INVALID_HANDLE_VALUE;
    WINUSB_INTERFACE_HANDLE usb = nullptr;
};

// The plain socket's side: a peer thread that takes `in` bytes per run and gives `out` back.
class SocketPair {
public:
    // fds[0] is this side and fds[1] is the peer's. Both buffers of the peer are zero-filled, so
    // every answer consists of zero bytes.
    SocketPair(std::size_t in, std::size_t out)
    {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            throw std::runtime_error("socketpair failed");
        // Each round takes exactly `in` bytes and then sends `out`. The loop ends only when a
        // receive or send fails.
        peer = std::thread([this, in, out] {
            std::vector<char> taken(in), given(out);
            while (simhost::wire::recvAll(fds[1], taken.data(), in) &&
                   simhost::wire::sendAll(fds[1], given.data(), out)) {
            }
        });
    }
    // Shutting down this side makes the peer's pending receive fail, which lets the join return.
    // Both ends are closed only after the join, so the peer never touches a closed descriptor.
    ~SocketPair()
    {
        ::shutdown(fds[0], SHUT_RDWR);
        peer.join();
        ::close(fds[0]);
        ::close(fds[1]);
    }
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;

    // The answer buffer must already have its full size, because exactly that many bytes are
    // awaited.
    void run(const std::vector<UCHAR>& request, std::vector<UCHAR>& answer)
    {
        if (!simhost::wire::sendAll(fds[0], request.data(), request.size()) ||
            !simhost::wire::recvAll(fds[0], answer.data(), answer.size()))
            throw std::runtime_error("socketpair transfer failed");
    }

private:
    int fds[2];
    std::thread peer;
};

}  // namespace

int main()
{
    try {
        // The host is made first and so outlives the board, whose handles are released while the
        // host still runs.
        simhost::testing::SimHost host;
        Board board;
        std::printf("Bulk transfers: stand-in and simulated host vs. a plain socketpair moving the same bytes\n");
        std::printf("(MB/s of data, 10^6 bytes per second; best of five alternating rounds)\n\n");
        std::printf("%-9s %9s %12s %12s %7s\n", "direction", "size", "stand-in", "socketpair", "ratio");
        bool goalMet = true;
        // The sizes are 8 KiB, 64 KiB and 1 MiB, printed as 8, 64 and 1024 through size >> 10.
        for (std::size_t size : {std::size_t{8} << 10, std::size_t{64} << 10, std::size_t{1} << 20}) {
            // Write: one WritePipe of the command unit and the data; its answer is a count.
            std::vector<UCHAR> writeStream = commandUnit(true, static_cast<uint32_t>(size));
            // For 8 KiB this gives 8192 + 8192 = 16384 bytes written per run.
            writeStream.resize(unit + size, 0x5A);
            std::vector<UCHAR> ack(4);
            SocketPair writePair(writeStream.size(), ack.size());
            auto [standInWrite, plainWrite] = rates(
                size, [&] { board.write(writeStream); }, [&] { writePair.run(writeStream, ack); });
            // Read: WritePipe of the command unit, then ReadPipe of the data.
            std::vector<UCHAR> readCommand = commandUnit(false, static_cast<uint32_t>(size));
            std::vector<UCHAR> data(size);
            // Reads back once before timing to check that the board kept the 0x5A bytes just
            // written. The check runs before the socketpair rounds overwrite data with zeros.
            board.read(readCommand, data);
            if (data.front() != 0x5A || data.back() != 0x5A)
                throw std::runtime_error("the read did not give back the written bytes");
            SocketPair readPair(readCommand.size(), size);
            auto [standInRead, plainRead] = rates(
                size, [&] { board.read(readCommand, data); }, [&] { readPair.run(readCommand, data); });
            for (auto [direction, standIn, plain] :
                 {std::tuple("write", standInWrite, plainWrite), std::tuple("read", standInRead, plainRead)}) {
                // A ratio below 1 means the board path is slower than the socketpair.
                double ratio = standIn / plain;
                std::printf("%-9s %5zu KiB %12.0f %12.0f %7.2f\n", direction, size >> 10, standIn / 1e6,
                            plain / 1e6, ratio);
                // Only the 1 MiB rows decide the goal, and either direction can miss it.
                if (size == std::size_t{1} << 20 && ratio < 0.7)
                    goalMet = false;
            }
        }
        std::printf("\ngoal (ratio >= 0.70 at 1024 KiB, both directions): %s\n", goalMet ? "met" : "MISSED");
        // The exit status stays 0 whether or not the goal was met; only a thrown exception gives
        // 1.
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "platform_bench: %s\n", e.what());
        return 1;
    }
}

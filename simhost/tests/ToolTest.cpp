// The command-line tool and the design generator, run as the programs they are.
#include "Designs.h"
#include "FirmwareImage.h"
#include "TestClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <zlib.h>

// Declared for posix_spawn, so the spawned host gets the test's own environment.
extern char** environ;

namespace {

// The design word configure sends before the flash block writes and reads in
// FlashTheBoardAcceptedSurvivesAKilledHost.
constexpr uint32_t flashLoader = 0x464C5348;

struct Outcome {
    // The tool's exit code, or -1 when it did not exit normally.
    int status;
    std::string output;  // stdout and stderr
};

Outcome run(const std::string& arguments)
{
    // The arguments reach the shell as written, and 2>&1 merges stderr into the captured text, so
    // messages are matched whole, trailing newline included.
    std::string command = std::string(SIMHOST_EXE) + " " + arguments + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string output;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0;)
        output.append(buffer, n);
    int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

class Tool : public ::testing::Test {
protected:
    // The folder name depends only on the process id, so every test in this process reuses it;
    // removing it here keeps one test's socket and state out of the next.
    ~Tool() override { std::filesystem::remove_all(folder); }

    // Starts `simhost serve` on the test's socket with further options; waits until it answers.
    pid_t serve(std::vector<std::string> options)
    {
        std::vector<std::string> args = serveCommand(options);
        std::vector<char*> argv = argumentsOf(args);
        pid_t server = -1;
        // argv points into args, which stays alive until posix_spawn returns.
        EXPECT_EQ(::posix_spawn(&server, SIMHOST_EXE, nullptr, nullptr, argv.data(), environ), 0);
        bool up = false;
        // Polls ping up to 500 times, 10 ms apart (about five seconds); if the host never answers,
        // the expectation fails but the pid is still returned.
        for (int i = 0; i < 500 && !up; ++i) {
            up = run("--socket " + socket + " ping").status == 0;
            if (!up)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(up);
        return server;
    }

    // Stops the host with the tool; true when it ended cleanly and took its socket along.
    bool stop(pid_t server)
    {
        int status = -1;
        // Checks in order and stops at the first that fails: the stop command succeeded, the
        // server was reaped, it exited with 0, and the socket file is gone.
        return run("--socket " + socket + " stop").status == 0 && ::waitpid(server, &status, 0) == server &&
               WIFEXITED(status) && WEXITSTATUS(status) == 0 && !std::filesystem::exists(socket);
    }

    // `simhost serve` on the test's socket with further options.
    std::vector<std::string> serveCommand(const std::vector<std::string>& options) const
    {
        std::vector<std::string> args = {SIMHOST_EXE, "serve", "--socket", socket};
        args.insert(args.end(), options.begin(), options.end());
        return args;
    }
    // An argv for exec that points into args.
    static std::vector<char*> argumentsOf(std::vector<std::string>& args)
    {
        // Each pointer points into a string of args, so args must outlive argv and stay unchanged;
        // the trailing null ends the list as exec requires.
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        return argv;
    }

    std::string folder = (std::filesystem::temp_directory_path() / ("simhost-tool-" + std::to_string(::getpid()))).string();
    std::string socket = folder + "/host.sock";
};

}  // namespace

TEST_F(Tool, WithoutAHostCommandsExitWithTwo)
{
    // With nothing at the socket, commands exit with 2, which the polling loops below read as no
    // host.
    Outcome list = run("--socket " + socket + " list");
    EXPECT_EQ(list.status, 2);
    EXPECT_EQ(list.output, "simhost: no simulated host is running at " + socket + "\n");
    EXPECT_EQ(run("--socket " + socket + " ping").status, 2);
}

TEST_F(Tool, ServesUntilStopAndRelaysCommands)
{
    pid_t server = serve({"--board", "serial=T1", "--erase-ms", "1"});
    const Outcome ping = run("--socket " + socket + " ping");
    EXPECT_EQ(ping.status, 0);
    EXPECT_EQ(ping.output, "");
    // rfind from position 0 checks that the list output starts with T1's line.
    EXPECT_EQ(run("--socket " + socket + " list").output.rfind("T1 2a9d:7e41 ", 0), 0u);
    Outcome refused = run("--socket " + socket + " attach zz:1");
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.output, "simhost: attach: bad vid:pid 'zz:1'\n");
    // attach prints the serial of the board it added.
    EXPECT_EQ(run("--socket " + socket + " attach serial=T2,fw=2.0").output, "T2\n");
    EXPECT_NE(run("--socket " + socket + " list").output.find("\nT2 2a9d:7e41 \\\\?\\usb#vid_2a9d&pid_7e41#T2#"
                                                             "{3b9fb65e-45c1-4431-8971-a8b652c4b818} free none "
                                                             "bitstream=0 fw=2.0\n"),
              std::string::npos);
    // A board that needs firmware is listed under a different product id and interface GUID,
    // showing needs-firmware and its type instead of bitstream and fw fields.
    EXPECT_EQ(run("--socket " + socket + " attach serial=T3,needs-fw=yes").output, "T3\n");
    EXPECT_NE(run("--socket " + socket + " list").output.find("\nT3 2a9d:7e40 \\\\?\\usb#vid_2a9d&pid_7e40#T3#"
                                                             "{a5dcbf10-6530-11d2-901f-00c04fb951ed} free needs-firmware type=1\n"),
              std::string::npos);
    EXPECT_TRUE(stop(server));
}

TEST_F(Tool, ListsTheStateFoldersServicesAndRefusesACorruptDatabase)
{
    const std::string state = folder + "/state";
    std::filesystem::create_directories(state);
    // A header line, then one field per line; the service name Kept Service keeps its space.
    std::ofstream(state + "/services.db")
        << "orvex-services 1\nservice Kept Service\ndisplay Kept\npath /bin/true\ntype 16\nstart 2\nerror-control 0\n";
    pid_t server = serve({"--state-dir", state});
    EXPECT_EQ(run("--socket " + socket + " services").output, "stopped Kept Service\n");
    // Stopping a service the list shows as stopped fails with exit 1 and names the Win32 error
    // number in the message.
    Outcome stopped = run("--socket " + socket + " service stop Kept Service");
    EXPECT_EQ(stopped.status, 1);
    EXPECT_EQ(stopped.output, "simhost: service: stop 'Kept Service' failed with Win32 error 1062\n");
    EXPECT_TRUE(stop(server));

    std::ofstream(state + "/services.db") << "orvex-services 1\nservice Kept Service\nspeed 3\n";
    Outcome refused = run("serve --socket " + socket + " --state-dir " + state);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.output, "simhost: " + state + "/services.db:3: unknown field 'speed'\n");
}

// A kept file that exists but cannot be read is not a missing one: the host does not start (and
// so never writes over it).
struct UnreadableFile {
    // The test name suffix, printed by PrintTo and used by the instantiation's name generator.
    const char* name;
    std::string file;  // in the state folder
    std::vector<std::string> options;
    std::string reason;
};

void PrintTo(const UnreadableFile& c, std::ostream* out)
{
    *out << c.name;
}

class UnreadableKeptFiles : public Tool, public ::testing::WithParamInterface<UnreadableFile> {
protected:
    // Runs `simhost serve` as user 65534 until it ends; "(serving)" when it started a host instead.
    Outcome serveAsAnotherUser(const std::vector<std::string>& options)
    {
        std::vector<std::string> args = serveCommand(options);
        std::vector<char*> argv = argumentsOf(args);
        // The child's stdout and stderr go into this pipe and are read after the child exits.
        int output[2];
        if (::pipe(output) != 0)
            return {-1, "(no pipe)"};
        const pid_t child = ::fork();
        if (child == 0) {
            ::dup2(output[1], 1);
            ::dup2(output[1], 2);
            // The group is dropped first, because once the user id is dropped the process may no
            // longer change its group; if either drop fails or execv returns, the child exits with
            // 127.
            if (::setgid(65534) == 0 && ::setuid(65534) == 0)
                ::execv(SIMHOST_EXE, argv.data());
            ::_exit(127);
        }
        ::close(output[1]);
        int status = 0;
        while (::waitpid(child, &status, WNOHANG) == 0) {
            // Any status but 2 means a host answers at the socket, so the child started serving
            // instead of refusing; it is stopped and reaped.
            if (run("--socket " + socket + " ping").status != 2) {  // it answers, though not to us
                ::kill(child, SIGTERM);
                ::waitpid(child, nullptr, 0);
                ::close(output[0]);
                return {-1, "(serving)"};
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::string text;
        char buffer[4096];
        // The parent closed its copy of the write end, so this loop reaches end of file once the
        // child is gone and collects all of its output.
        for (ssize_t n; (n = ::read(output[0], buffer, sizeof buffer)) > 0;)
            text.append(buffer, static_cast<std::size_t>(n));
        ::close(output[0]);
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
    }
};

TEST_P(UnreadableKeptFiles, RefuseTheStartByFileAndReason)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a file another user cannot read needs root";
    const std::string state = folder + "/state";
    std::filesystem::create_directories(state);
    // Both folders are opened to everyone, so user 65534 reaches the state folder and only the
    // kept file itself stands in its way.
    std::filesystem::permissions(folder, std::filesystem::perms::all);
    std::filesystem::permissions(state, std::filesystem::perms::all);
    const std::string file = state + "/" + GetParam().file;
    std::string kept;
    if (GetParam().file == "services.db") {
        kept = "orvex-services 1\nservice Kept\ndisplay Kept\npath /bin/true\ntype 16\nstart 2\nerror-control 0\n";
    } else {
        // 128 bytes of filler for an .info file, and 16 MiB (16 << 20) for the others.
        kept = std::string(GetParam().file.find(".info") != std::string::npos ? 128 : 16 << 20, '\x5A');
    }
    if (GetParam().reason == "Permission denied") {
        std::ofstream(file, std::ios::binary) << kept;
        // Created as root and readable by its owner alone, so user 65534 gets Permission denied.
        std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    } else {
        std::filesystem::create_symlink(GetParam().file, file);  // a link to itself
    }
    std::vector<std::string> options = {"--state-dir", state};
    options.insert(options.end(), GetParam().options.begin(), GetParam().options.end());
    const Outcome outcome = serveAsAnotherUser(options);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.output, "simhost: cannot open " + file + ": " + GetParam().reason + "\n");
    if (GetParam().reason == "Permission denied") {
        std::ifstream in(file, std::ios::binary);
        // Checks that the refused start left the bytes as written.
        EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == kept) << "the file was changed";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnreadableKeptFiles,
    ::testing::Values(
        UnreadableFile{"servicesDbOfAnotherUser", "services.db", {}, "Permission denied"},
        UnreadableFile{"servicesDbLinkedToItself", "services.db", {}, "Too many levels of symbolic links"},
        UnreadableFile{"infoOfAnotherUser", "K.info", {"--board", "serial=K"}, "Permission denied"},
        UnreadableFile{"flashOfAnotherUser", "K.flash", {"--board", "serial=K"}, "Permission denied"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Tool, FlashTheBoardAcceptedSurvivesAKilledHost)
{
    // The same options are used both times, so the second host finds the first host's state
    // folder.
    const std::vector<std::string> options = {"--board", "serial=K1", "--state-dir", folder + "/state", "--erase-ms", "0"};
    pid_t server = serve(options);
    {
        simhost::testing::TestClient device(socket);
        ASSERT_EQ(device.openAndInitialize("K1"), 0u);
        ASSERT_EQ(device.configure(flashLoader), 1);
        ASSERT_EQ(device.writeBlock(0x86010000, std::string(1, '\0')).code, 0u);  // erase sector 1
        ASSERT_EQ(device.writeBlock(0x84010010, "\x12\x34").code, 0u);
        // SIGKILL ends the host with no chance to save on exit, so whatever survives must already
        // be in the state folder.
        ASSERT_EQ(::kill(server, SIGKILL), 0);
        ASSERT_EQ(::waitpid(server, nullptr, 0), server);
    }
    server = serve(options);
    {
        simhost::testing::TestClient device(socket);
        ASSERT_EQ(device.openAndInitialize("K1"), 0u);
        ASSERT_EQ(device.configure(flashLoader), 1);
        // The two written bytes come back, and the next byte reads 0xFF as in the erased sector;
        // readBlock returns a whole 8192-byte unit, hence the substr.
        EXPECT_EQ(device.readBlock(0x84010010, 3).data.substr(0, 3), "\x12\x34\xFF");
    }
    EXPECT_TRUE(stop(server));
}

TEST_F(Tool, ARefusedConfigFileNamesItsLine)
{
    std::filesystem::create_directories(folder);
    std::string config = folder + "/host.conf";
    std::ofstream(config) << "board serial=A\nspeed 3\n";
    Outcome serve = run("serve --socket " + socket + " --config " + config);
    EXPECT_EQ(serve.status, 1);
    EXPECT_EQ(serve.output, "simhost: " + config + ":2: unknown setting 'speed'\n");
}

TEST_F(Tool, ServeRefusesPathsItMustNotTake)
{
    std::filesystem::create_directories(folder);
    const std::string file = folder + "/notes.txt";
    std::ofstream(file) << "mine";
    // The socket path names an ordinary file: serve refuses, and the file keeps its text.
    Outcome onAFile = run("serve --socket " + file);
    EXPECT_EQ(onAFile.status, 1);
    EXPECT_EQ(onAFile.output, "simhost: " + file + " exists and is not a socket\n");
    std::ifstream kept(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "mine");

    // A folder given as the config file is refused before anything is served.
    Outcome folderAsConfig = run("serve --socket " + socket + " --config " + folder);
    EXPECT_EQ(folderAsConfig.status, 1);
    EXPECT_EQ(folderAsConfig.output, "simhost: " + folder + ": is a folder, not a config file\n");
}

// Another user took the socket's name first (the shared /tmp fallback) and runs a host there.
TEST_F(Tool, AHostOfAnotherUserIsRefusedNotTakenForAbsent)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "running a host as another user needs root";
    std::filesystem::create_directories(folder);
    // The folder is opened so that user 65534 can create its socket there.
    std::filesystem::permissions(folder, std::filesystem::perms::all);
    const pid_t foreign = ::fork();
    if (foreign == 0) {
        // Drops the group, then the user, before exec; 127 marks a failed drop or exec.
        if (::setgid(65534) == 0 && ::setuid(65534) == 0)
            ::execl(SIMHOST_EXE, SIMHOST_EXE, "serve", "--socket", socket.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    bool up = false;
    for (int i = 0; i < 500 && !up; ++i) {
        up = run("--socket " + socket + " ping").status != 2;  // it answers, though not to us
        if (!up)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(up);
    Outcome list = run("--socket " + socket + " list");
    // The tool tells a host run by another user apart from no host: it exits with 1 and names the
    // owner's uid, rather than exiting with 2.
    EXPECT_EQ(list.status, 1);
    EXPECT_EQ(list.output, "simhost: the simulated host at " + socket + " runs as another user (uid 65534)\n");
    // A second serve on the same socket is refused rather than replacing the running host.
    Outcome second = run("serve --socket " + socket);
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.output, "simhost: " + socket + " belongs to another user (uid 65534)\n");
    ::kill(foreign, SIGTERM);
    ASSERT_EQ(::waitpid(foreign, nullptr, 0), foreign);
}

TEST_F(Tool, DesignGeneratorWritesBothDesigns)
{
    // The generator is given the folder and writes its two design files there.
    ASSERT_EQ(std::system((std::string(DESIGNGEN_EXE) + " " + folder).c_str()), 0);
    struct Expected {
        const char* file;
        std::string word;
    };
    for (const Expected& e : {Expected{"flash_loader.bin", "FLSH"}, Expected{"orvex_exdes_top.bin", "EXDS"}}) {
        std::ifstream in(folder + "/" + e.file, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), {});
        ASSERT_EQ(bytes.size(), simhost::designs::bitstreamSize) << e.file;
        EXPECT_EQ(bytes.substr(0, 32), std::string(32, '\xFF'));
        // The explicit length of 20 keeps the zero bytes inside the literal; the design word
        // follows these 20 fixed bytes.
        EXPECT_EQ(bytes.substr(32, 24), std::string("\x00\x00\x00\xBB\x11\x22\x00\x44\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"
                                                     "\xAA\x99\x55\x66", 20) + e.word);
        // compressBound sizes the buffer for the worst case; compress2 at level 9 then sets packed
        // to the real compressed size, which must fall between the two bounds below.
        uLongf packed = compressBound(static_cast<uLong>(bytes.size()));
        std::vector<Bytef> out(packed);
        ASSERT_EQ(compress2(out.data(), &packed, reinterpret_cast<const Bytef*>(bytes.data()),
                            static_cast<uLong>(bytes.size()), 9), Z_OK);
        EXPECT_GT(packed, 400000u) << e.file;  // about as large as a real design packs to
        EXPECT_LT(packed, 520000u) << e.file;
    }
}

TEST_F(Tool, FirmwareGeneratorWritesOneImagePerType)
{
    ASSERT_EQ(std::system((std::string(FWGEN_EXE) + " " + folder).c_str()), 0);
    // Types 1 and 2 each get their own image file, both version 2.0 with a 16384-byte payload.
    for (uint32_t type : {1u, 2u}) {
        const std::string file = folder + "/orvex_fw_type" + std::to_string(type) + ".img";
        std::ifstream in(file, std::ios::binary);
        const simhost::FirmwareImage image = simhost::parseFirmwareImage(std::string((std::istreambuf_iterator<char>(in)), {}));
        EXPECT_EQ(image.deviceType, type) << file;
        EXPECT_EQ(image.fwMajor, 2);
        EXPECT_EQ(image.fwMinor, 0);
        EXPECT_EQ(image.payload.size(), 16384u);
    }
}

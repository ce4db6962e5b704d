// The command-line tool and the design generator, run as the programs they are.
#include "Designs.h"
#include "FirmwareImage.h"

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

extern char** environ;

namespace {

struct Outcome {
    int status;
    std::string output;  // stdout and stderr
};

Outcome run(const std::string& arguments)
{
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
    ~Tool() override { std::filesystem::remove_all(folder); }
    std::string folder = (std::filesystem::temp_directory_path() / ("simhost-tool-" + std::to_string(::getpid()))).string();
    std::string socket = folder + "/host.sock";
};

}  // namespace

TEST_F(Tool, WithoutAHostCommandsExitWithTwo)
{
    Outcome list = run("--socket " + socket + " list");
    EXPECT_EQ(list.status, 2);
    EXPECT_EQ(list.output, "simhost: no simulated host is running at " + socket + "\n");
    EXPECT_EQ(run("--socket " + socket + " ping").status, 2);
}

TEST_F(Tool, ServesUntilStopAndRelaysCommands)
{
    std::vector<std::string> args = {SIMHOST_EXE, "serve", "--socket", socket, "--board", "serial=T1", "--erase-ms", "1"};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t server;
    ASSERT_EQ(::posix_spawn(&server, SIMHOST_EXE, nullptr, nullptr, argv.data(), environ), 0);
    bool up = false;
    for (int i = 0; i < 500 && !up; ++i) {
        up = run("--socket " + socket + " ping").status == 0;
        if (!up)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(up);
    EXPECT_EQ(run("--socket " + socket + " list").output.rfind("T1 2a9d:7e41 ", 0), 0u);
    Outcome refused = run("--socket " + socket + " attach zz:1");
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.output, "simhost: attach: bad vid:pid 'zz:1'\n");
    EXPECT_EQ(run("--socket " + socket + " attach serial=T2").output, "T2\n");
    EXPECT_EQ(run("--socket " + socket + " attach serial=T3,needs-fw=yes").output, "T3\n");
    EXPECT_NE(run("--socket " + socket + " list").output.find("\nT3 2a9d:7e40 \\\\?\\usb#vid_2a9d&pid_7e40#T3#"
                                                             "{a5dcbf10-6530-11d2-901f-00c04fb951ed} free needs-firmware type=1\n"),
              std::string::npos);
    EXPECT_EQ(run("--socket " + socket + " stop").status, 0);
    int status = -1;
    ASSERT_EQ(::waitpid(server, &status, 0), server);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(std::filesystem::exists(socket));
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

TEST_F(Tool, DesignGeneratorWritesBothDesigns)
{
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
        EXPECT_EQ(bytes.substr(32, 24), std::string("\x00\x00\x00\xBB\x11\x22\x00\x44\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"
                                                     "\xAA\x99\x55\x66", 20) + e.word);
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

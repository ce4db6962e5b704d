// Board settings, config files, the device tree and the control command language, without sockets.
#include "Host.h"
#include "CaseName.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

using namespace simhost;

namespace {

// Runs f and returns the message of the invalid_argument it throws, or "(accepted)"; other
// exception types propagate.
std::string refusal(const std::function<void()>& f)
{
    try {
        f();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "(accepted)";
}

struct RefusalCase {
    // Text given to the parser or command; PrintTo shows it quoted, so empty or spaced inputs stay
    // readable in test output.
    std::string input;
    std::string message;  // the whole refusal text
};

void PrintTo(const RefusalCase& c, std::ostream* out)
{
    *out << "'" << c.input << "'";
}

}  // namespace

TEST(BoardSettings, EveryKeyIsTakenFromTheShortForm)
{
    // The leading vid:pid is hex in either case, fw is signed MAJOR.MINOR, pipes are
    // semicolon-separated hex address:type pairs, max-transfer takes a 0x prefix, and "name=" with
    // nothing after it still sets a value.
    BoardSettings settings = parseBoardSettings("1234:abCD,serial=S1,derivate=200,derivate-text=Text,userid=me,fw=-1.127,"
                                    "hwid=USB\\VID_1234&PID_ABCD,name=,location=L,pipes=01:bulk;81:interrupt,"
                                    "max-transfer=0x1000,packet=512");
    EXPECT_EQ(settings.vid, 0x1234);
    EXPECT_EQ(settings.pid, 0xABCD);
    EXPECT_EQ(settings.serial, "S1");
    EXPECT_EQ(settings.derivateId, 200);
    EXPECT_EQ(settings.derivateText, "Text");
    EXPECT_EQ(settings.userId, "me");
    EXPECT_EQ(settings.fwMajor, -1);
    EXPECT_EQ(settings.fwMinor, 127);
    EXPECT_EQ(settings.hardwareId, "USB\\VID_1234&PID_ABCD");
    // The empty name gives an empty friendlyName, while description, whose key is absent, stays
    // nullopt: an empty value and a missing key differ.
    EXPECT_EQ(settings.friendlyName, "");
    EXPECT_EQ(settings.description, std::nullopt);
    EXPECT_EQ(settings.location, "L");
    EXPECT_EQ(settings.pipes, (std::vector<PipeSettings>{{0x01, win32::PipeType::Bulk}, {0x81, win32::PipeType::Interrupt}}));
    EXPECT_EQ(settings.maxTransfer, 0x1000u);
    EXPECT_EQ(settings.packetSize, 512);
    // An empty pipes value gives an empty list, not a refusal.
    EXPECT_TRUE(parseBoardSettings("pipes=").pipes.empty());
}

class BoardSettingsRefusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(BoardSettingsRefusals, NameTheKeyAndTheValue)
{
    EXPECT_EQ(refusal([] { parseBoardSettings(GetParam().input); }), GetParam().message);
}

// A vid:pid item is refused after another item ("serial=A,2a9d:7e41"), and one over 16 bits
// (12345) is refused. Each length case is one character over its limit: 16 for serial, 31 for
// derivate-text, 64 for userid. Pipe 80 is refused although 01 and 81 are accepted above, and a
// repeated pipe address is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, BoardSettingsRefusals,
    ::testing::Values(RefusalCase{"zz", "bad item 'zz' (expected key=value)"},
                      RefusalCase{"zz:1", "bad vid:pid 'zz:1'"},
                      RefusalCase{"12345:1", "bad vid:pid '12345:1'"},
                      RefusalCase{"serial=A,2a9d:7e41", "bad item '2a9d:7e41' (expected key=value)"},
                      RefusalCase{"colour=red", "unknown key 'colour' (value 'red')"},
                      RefusalCase{"serial=ABCDEFGHIJKLMNOPQ", "serial 'ABCDEFGHIJKLMNOPQ' is longer than 16 characters"},
                      RefusalCase{"serial=", "serial '' is empty"},
                      RefusalCase{"derivate-text=" + std::string(32, 'd'),
                                  "derivate-text '" + std::string(32, 'd') + "' is longer than 31 characters"},
                      RefusalCase{"userid=" + std::string(65, 'u'),
                                  "userid '" + std::string(65, 'u') + "' is longer than 64 characters"},
                      RefusalCase{"derivate=256", "bad derivate '256' (a number from 0 to 255)"},
                      RefusalCase{"derivate=x", "bad derivate 'x' (a number from 0 to 255)"},
                      RefusalCase{"fw=1", "bad fw '1' (MAJOR.MINOR, each -128 to 127)"},
                      RefusalCase{"fw=1.128", "bad fw '1.128' (MAJOR.MINOR, each -128 to 127)"},
                      RefusalCase{"pipes=02:bulk;86:fast", "bad pipe type 'fast' in pipes '02:bulk;86:fast'"},
                      RefusalCase{"pipes=80:bulk", "bad pipe '80:bulk' in pipes '80:bulk'"},
                      RefusalCase{"pipes=02:bulk;02:bulk", "pipe 02 twice in pipes '02:bulk;02:bulk'"},
                      RefusalCase{"max-transfer=0", "bad max-transfer '0' (a number from 1 to 4294967295)"},
                      RefusalCase{"packet=65536", "bad packet '65536' (a number from 1 to 65535)"},
                      RefusalCase{"type=-1", "bad type '-1' (a number from 0 to 2147483647)"},
                      RefusalCase{"needs-fw=1", "bad needs-fw '1' (yes or no)"},
                      RefusalCase{"hid=on", "bad hid 'on' (yes or no)"},
                      RefusalCase{"boot-id=2a9d", "bad boot-id '2a9d' (VID:PID)"}),
                         testsupport::CaseName());

TEST(Host, DefaultBoardsHaveTheDocumentedIdentityAndCountUp)
{
    // Three board strings: the two empty ones take every default, and the third changes only
    // location and name.
    Host host({{"", "", "location=,name=Mine"}});
    auto snapshot = host.snapshot();
    ASSERT_EQ(snapshot.size(), 3u);
    // Default serials count up with the board's position. The path lower-cases vid, pid and the
    // interface GUID but keeps the serial as given, while the instance id is upper-case.
    EXPECT_EQ(snapshot[0].serial, "OX7E41A0000001");
    EXPECT_EQ(snapshot[1].serial, "OX7E41A0000002");
    EXPECT_EQ(snapshot[0].path, "\\\\?\\usb#vid_2a9d&pid_7e41#OX7E41A0000001#{3b9fb65e-45c1-4431-8971-a8b652c4b818}");
    EXPECT_EQ(snapshot[0].instanceId, "USB\\VID_2A9D&PID_7E41\\OX7E41A0000001");
    const auto& p = snapshot[1].properties;
    using namespace std::string_literals;
    // The s suffix keeps the embedded NULs in the expected values; a plain literal would end at
    // the first one. The hardware id is a REG_MULTI_SZ: two NUL-terminated ids and a closing NUL.
    EXPECT_EQ(p.at(win32::spdrpHardwareId).type, win32::regMultiSz);
    EXPECT_EQ(p.at(win32::spdrpHardwareId).bytes, "USB\\VID_2A9D&PID_7E41&REV_0001\0USB\\VID_2A9D&PID_7E41\0\0"s);
    EXPECT_EQ(p.at(win32::spdrpFriendlyName).bytes, "Orvex FPGA Board\0"s);
    EXPECT_EQ(p.at(win32::spdrpDeviceDesc).bytes, "Orvex USB FPGA Board\0"s);
    // For the second board both the driver key and the location end in 0002.
    EXPECT_EQ(p.at(win32::spdrpDriver).bytes, "{88bae032-5a81-49f0-bc3d-a4ff138216d6}\\0002\0"s);
    EXPECT_EQ(p.at(win32::spdrpLocationInformation).bytes, "Port_#0002.Hub_#0002\0"s);
    // "location=" with no value removes the location property instead of storing an empty string,
    // whereas "name=Mine" replaces the friendly name.
    EXPECT_EQ(snapshot[2].properties.count(win32::spdrpLocationInformation), 0u);
    EXPECT_EQ(snapshot[2].properties.at(win32::spdrpFriendlyName).bytes, "Mine\0"s);
}

TEST(Host, ListShowsUseHoldTheFpgaAndTheFirmwareVersion)
{
    Host host({{"serial=A", "serial=B,fw=-2.17"}});
    uint32_t error;
    // The claim path is upper-case where the stored path is lower-case, so claim matches paths
    // regardless of case; this claim is what makes A "in use".
    ASSERT_TRUE(host.claim("\\\\?\\USB#VID_2A9D&PID_7E41#A#{3B9FB65E-45C1-4431-8971-A8B652C4B818}", 7, error));
    host.control("hold B on");
    // Each list line gives serial, vid:pid, path, state, then "none", bitstream and firmware
    // version; A, given no fw key, shows 1.4, and the held B shows "held".
    EXPECT_EQ(host.control("list"),
              "A 2a9d:7e41 \\\\?\\usb#vid_2a9d&pid_7e41#A#{3b9fb65e-45c1-4431-8971-a8b652c4b818} in use none bitstream=0 fw=1.4\n"
              "B 2a9d:7e41 \\\\?\\usb#vid_2a9d&pid_7e41#B#{3b9fb65e-45c1-4431-8971-a8b652c4b818} held none bitstream=0 fw=-2.17\n");
}

TEST(Host, AttachAndDetachChangeTheTreeAndTheClaims)
{
    Host host(HostOptions{});
    // With no boards configured, a bare attach takes every default, including the first default
    // serial; attach answers with the serial it attached.
    EXPECT_EQ(host.control("attach"), "OX7E41A0000001");
    EXPECT_EQ(host.control("attach 1111:2222,serial=X"), "X");
    ASSERT_EQ(host.snapshot().size(), 2u);
    auto path = host.snapshot()[1].path;
    uint32_t error;
    // While this claim holds, another claim of the same path fails with ACCESS_DENIED, whatever
    // number it passes.
    auto board = host.claim(path, 1, error);
    ASSERT_TRUE(board);
    EXPECT_FALSE(host.claim(path, 2, error));
    EXPECT_EQ(error, win32::errorAccessDenied);
    // Detach marks the claimed board detached while the object from claim stays usable. It also
    // removes the path, so a new claim reports FILE_NOT_FOUND instead of ACCESS_DENIED.
    host.control("detach X");
    EXPECT_TRUE(board->isDetached());
    EXPECT_FALSE(host.claim(path, 2, error));
    EXPECT_EQ(error, win32::errorFileNotFound);
}

class ControlRefusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(ControlRefusals, NameTheFault)
{
    // B needs firmware and has none, which the "signal B done low" case relies on.
    Host host({{"serial=A", "serial=B,needs-fw=yes"}});
    EXPECT_EQ(refusal([&] { host.control(GetParam().input); }), GetParam().message);
}

// Every refusal but the empty and unknown commands starts with its command name. signal accepts
// "done" but only low or normal as a value, pipe=0x100 and a negative count are refused, and
// short=N belongs only to ControlTransfer.
INSTANTIATE_TEST_SUITE_P(
    Cases, ControlRefusals,
    ::testing::Values(RefusalCase{"", "empty command"}, RefusalCase{"x", "unknown command 'x'"},
                      RefusalCase{"list now", "list: usage: list"},
                      RefusalCase{"attach zz", "attach: bad item 'zz' (expected key=value)"},
                      RefusalCase{"attach zz:1", "attach: bad vid:pid 'zz:1'"},
                      RefusalCase{"attach serial=A", "attach: serial 'A' is already attached"},
                      RefusalCase{"attach a=1 b=2", "attach: usage: attach BOARD"},
                      RefusalCase{"detach", "detach: usage: detach SERIAL"},
                      RefusalCase{"detach Q", "detach: no board 'Q'"},
                      RefusalCase{"hold A maybe", "hold: expected on or off, not 'maybe'"},
                      RefusalCase{"hold Q on", "hold: no board 'Q'"},
                      RefusalCase{"signal A prog low", "signal: unknown signal 'prog'"},
                      RefusalCase{"signal A done high", "signal: expected low or normal, not 'high'"},
                      RefusalCase{"signal B done low", "signal: board 'B' has no firmware"},
                      RefusalCase{"fault", "fault: missing call kind"},
                      RefusalCase{"fault Foo", "fault: unknown call kind 'Foo'"},
                      RefusalCase{"fault ReadPipe pipe=0x100", "fault: bad number in 'pipe=0x100'"},
                      RefusalCase{"fault ReadPipe count=-1", "fault: bad number in 'count=-1'"},
                      RefusalCase{"fault ReadPipe colour=1", "fault: unknown item 'colour=1'"},
                      RefusalCase{"fault ReadPipe short=2", "fault: short=N applies only to ControlTransfer"},
                      RefusalCase{"clear-faults all", "clear-faults: usage: clear-faults"},
                      RefusalCase{"set", "set: usage: set erase-ms=N|link-rate=N|release-ms=N"},
                      RefusalCase{"set speed=1", "set: unknown option 'speed=1'"},
                      RefusalCase{"set erase-ms=fast", "set: bad number for erase-ms: 'fast'"},
                      RefusalCase{"set release-ms=10001", "set: bad number for release-ms: '10001'"}),
                         testsupport::CaseName());

TEST(Faults, SkipCountAndFiltersPickTheCalls)
{
    FaultTable faults;
    // The same words the fault control command takes: call kind, filters, then skip, count and the
    // error or action.
    faults.add({"ReadPipe", "board=A", "pipe=0x86", "skip=1", "count=2", "error=121"});
    faults.add({"ControlTransfer", "request=8", "short=3"});
    CallInfo read{wire::Op::ReadPipe, std::string("A"), uint8_t(0x86)};
    CallInfo otherBoard{wire::Op::ReadPipe, std::string("B"), uint8_t(0x86)};
    CallInfo otherPipe{wire::Op::ReadPipe, std::string("A"), uint8_t(0x81)};
    EXPECT_FALSE(faults.check(read));  // skipped
    // skip counts only calls that pass the filters: these two non-matching calls don't use it up,
    // so the next matching read is the first hit.
    EXPECT_FALSE(faults.check(otherBoard));
    EXPECT_FALSE(faults.check(otherPipe));
    // count=2 allows exactly two hits, each carrying error=121 as its value.
    EXPECT_EQ(faults.check(read)->value, 121u);
    EXPECT_EQ(faults.check(read)->value, 121u);
    EXPECT_FALSE(faults.check(read));  // count used up
    CallInfo control{wire::Op::ControlTransfer};
    EXPECT_FALSE(faults.check(control));  // no request number: the filter cannot match
    control.request = 8;
    // The second rule matches once request is 8, giving a Short action whose value 3 comes from
    // short=3.
    auto hit = faults.check(control);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->kind, FaultAction::Short);
    EXPECT_EQ(hit->value, 3u);
}

TEST(Faults, CountZeroHitsEveryCallUntilCleared)
{
    FaultTable faults;
    // count=0 means no limit: the rule fires on every matching call until clear() removes it, and
    // "drop" makes each hit a Drop action.
    faults.add({"WritePipe", "count=0", "drop"});
    CallInfo write{wire::Op::WritePipe};
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(faults.check(write)->kind, FaultAction::Drop);
    faults.clear();
    EXPECT_FALSE(faults.check(write));
}

class ConfigFile : public ::testing::Test {
protected:
    std::string write(const std::string& text)
    {
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before the path is handed back.
        std::ofstream(path) << text;
        return path;
    }
    // Removes the file or fifo the test made; std::filesystem::remove returns false without
    // throwing when nothing is there.
    ~ConfigFile() override { std::filesystem::remove(path); }
    // The process id in the name keeps concurrently running test processes from sharing a file.
    std::string path = (std::filesystem::temp_directory_path() /
                        ("simhost-config-" + std::to_string(::getpid()) + ".conf")).string();
};

TEST_F(ConfigFile, SettingsAndBoardsAreRead)
{
    HostOptions options;
    options.boards = {"serial=FIRST"};
    // Comment lines, blank lines, leading blanks, a tab between key and value and trailing blanks
    // are all accepted; board lines are appended after the boards already in options.
    loadConfigFile(write("# boards\n\nboard serial=A,fw=2.0\n  board\t2a9d:0001 \nerase-ms 7\nlink-rate 1000\n"
                         "state-dir /tmp/x\n"),
                   options);
    EXPECT_EQ(options.boards, (std::vector<std::string>{"serial=FIRST", "serial=A,fw=2.0", "2a9d:0001"}));
    EXPECT_EQ(options.eraseMs, 7u);
    EXPECT_EQ(options.linkRate, 1000u);
    EXPECT_EQ(options.stateDir, "/tmp/x");
}

TEST_F(ConfigFile, OnlyARegularFileIsRead)
{
    HostOptions options;
    EXPECT_EQ(refusal([&] { loadConfigFile(path, options); }), "cannot open " + path + ": No such file or directory");
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);  // a plain open would wait for a writer
    EXPECT_EQ(refusal([&] { loadConfigFile(path, options); }),
              path + ": not a regular file of at most 16777216 bytes");
}

class ConfigRefusals : public ConfigFile, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(ConfigRefusals, NameFileAndLine)
{
    HostOptions options;
    std::string file = write("# ok\nerase-ms 3\n" + GetParam().input + "\n");
    EXPECT_EQ(refusal([&] { loadConfigFile(file, options); }), file + ":3: " + GetParam().message);
    EXPECT_EQ(options.eraseMs, 2u);  // nothing taken from a refused file
}

// Only "board" is a setting name, link-rate refuses negatives, and state-dir with no value is
// refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigRefusals,
    ::testing::Values(RefusalCase{"boards serial=A", "unknown setting 'boards'"},
                      RefusalCase{"board zz:1", "bad vid:pid 'zz:1'"},
                      RefusalCase{"erase-ms soon", "bad number for erase-ms: 'soon'"},
                      RefusalCase{"link-rate -5", "bad number for link-rate: '-5'"},
                      RefusalCase{"state-dir", "state-dir needs a folder"}),
                         testsupport::CaseName());

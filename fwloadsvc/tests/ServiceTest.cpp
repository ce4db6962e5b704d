// The service program as users and the service manager run it: verbs, the service's life, scans
// on arrival and the lines of service.log.
#include "PipeWait.h"
#include "ServiceFixture.h"

#include <ServiceDatabase.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace fwloadsvc::test {
namespace {

namespace fs = std::filesystem;

const char appendingConfig[] = R"(<service append="true">
    <type name="Type one" fw="orvex_fw_type1.img" type="1" vid="10909" pid="32320"/>
    <type name="Type two" fw="orvex_fw_type2.img" type="2" vid="10909" pid="32322"/>
</service>)";

class VerbTest : public ServiceFixture {};

TEST_F(VerbTest, InstallStartStopRemove)
{
    const Outcome install = run({"-i"});
    EXPECT_EQ(install.exitCode, 0);
    EXPECT_EQ(install.output, "");
    EXPECT_EQ(state(), SERVICE_STOPPED);
    const auto installed = simhost::ServiceDatabase(hostStateFolder).load();
    ASSERT_EQ(installed.size(), 1u);
    EXPECT_EQ(installed[0].name, shippedServiceName);
    EXPECT_EQ(installed[0].displayName, shippedServiceName);
    EXPECT_EQ(installed[0].binaryPath, "\"" + program + "\"");  // the full path, blank included
    EXPECT_EQ(installed[0].type, SERVICE_WIN32_OWN_PROCESS);
    EXPECT_EQ(installed[0].startType, SERVICE_AUTO_START);
    EXPECT_EQ(installed[0].errorControl, SERVICE_ERROR_IGNORE);

    // The manager starts the path that install recorded, blanks and all.
    EXPECT_EQ(run({"-s"}).exitCode, 0);
    EXPECT_TRUE(eventually([&] { return state() == SERVICE_RUNNING; }));

    const Outcome stop = run({"-k"});
    EXPECT_EQ(stop.exitCode, 0);
    EXPECT_EQ(stop.output, "");
    EXPECT_TRUE(eventually([&] { return state() == SERVICE_STOPPED; }));

    const Outcome remove = run({"-u"});
    EXPECT_EQ(remove.exitCode, 0);
    EXPECT_EQ(remove.output, "");
    EXPECT_EQ(state(), 0u) << "still installed";
}

TEST_F(VerbTest, UpperCaseVerbsWorkAlike)
{
    EXPECT_EQ(run({"-I"}).exitCode, 0);
    EXPECT_EQ(state(), SERVICE_STOPPED);
    EXPECT_EQ(run({"-S"}).exitCode, 0);
    EXPECT_TRUE(eventually([&] { return state() == SERVICE_RUNNING; }));
    EXPECT_EQ(run({"-K"}).exitCode, 0);
    EXPECT_TRUE(eventually([&] { return state() == SERVICE_STOPPED; }));
    EXPECT_EQ(run({"-U"}).exitCode, 0);
    EXPECT_EQ(state(), 0u);
}

TEST_F(VerbTest, AnythingButAWholeVerbRunsTheDispatcherWhichFailsOutsideTheManager)
{
    for (const auto& arguments : std::vector<std::vector<std::string>>{{"-i", ""}, {"-ix"}, {"-i", "x"}, {"-"}, {}}) {
        const Outcome outcome = run(arguments);
        EXPECT_EQ(outcome.exitCode, 0);
        EXPECT_EQ(outcome.output, "");
    }
    EXPECT_EQ(state(), 0u) << "installed by a command line that is no verb";
}

TEST_F(VerbTest, NoVerbWritesTheLogAndRemoveDeletesItWhateverHappened)
{
    write("data/service.xml", R"(<service append="true"/>)");
    write("service.log", "earlier line\n");
    const auto runLeavingTheLogAlone = [&](const char* verb) {
        SCOPED_TRACE(verb);
        EXPECT_EQ(run({verb}).exitCode, 0);
        EXPECT_EQ(read("service.log"), "earlier line\n");
    };
    // Failing verbs (nothing installed, installed twice, started twice), then succeeding ones.
    for (const char* verb : {"-k", "-s", "-i", "-i", "-s", "-s"})
        runLeavingTheLogAlone(verb);
    // Only a service that reports running (its first scan done) takes the stop.
    ASSERT_TRUE(eventually([&] { return state() == SERVICE_RUNNING; }));
    runLeavingTheLogAlone("-k");
    EXPECT_TRUE(eventually([&] { return state() == SERVICE_STOPPED; }));
    EXPECT_EQ(run({"-u"}).exitCode, 0);
    EXPECT_EQ(state(), 0u);
    EXPECT_FALSE(exists("service.log"));

    write("service.log", "earlier line\n");
    EXPECT_EQ(run({"-u"}).exitCode, 0);  // nothing left to remove
    EXPECT_FALSE(exists("service.log"));
}

TEST_F(VerbTest, UserWithoutAdministratorRightsIsRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "switching to another user needs root";
    // Open the host and the program to everybody: the manager itself must refuse.
    fs::permissions(fs::path(host.socketPath()).parent_path(), fs::perms::others_exec, fs::perm_options::add);
    fs::permissions(host.socketPath(), fs::perms::others_read | fs::perms::others_write, fs::perm_options::add);
    fs::permissions(folder.path(), fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    const uid_t nobody = 65534;

    EXPECT_EQ(run({"-i"}, nobody).exitCode, 0);
    EXPECT_EQ(state(), 0u);

    ASSERT_EQ(run({"-i"}).exitCode, 0);
    for (const char* verb : {"-s", "-u"}) {
        const Outcome outcome = run({verb}, nobody);
        EXPECT_EQ(outcome.exitCode, 0);
        EXPECT_EQ(outcome.output, "");
        EXPECT_EQ(state(), SERVICE_STOPPED) << verb;
    }
}

TEST_F(VerbTest, ConfigXmlThatIsNotARegularFileIsNeverWaitedOn)
{
    // Nobody writes to the pipe: the name cannot be read and stays empty, which the manager refuses.
    const std::string path = programFolder + "data/config.xml";
    fs::remove(path);
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    for (const char* verb : {"-i", "-k", "-s", "-u"}) {
        const auto runVerb = [&] { EXPECT_EQ(run({verb}).exitCode, 0); };
        ASSERT_TRUE(ReturnsWithoutWaitingOnPipe(path, runVerb)) << verb;
    }
    EXPECT_EQ(state(), 0u);
    EXPECT_EQ(state(""), 0u);
}

class LongPathTest : public ServiceFixture {
protected:
    LongPathTest() : ServiceFixture({}, std::string(140, 'a') + "/" + std::string(140, 'b')) {}
};

TEST_F(LongPathTest, ProgramFolderLongerThanThePathBufferIsStillItsOwn)
{
    ASSERT_GT(program.size(), 300u);
    write("data/config.xml", R"(<config name="Deep Service"/>)");
    EXPECT_EQ(run({"-i"}).exitCode, 0);
    // The name came from this folder's config.xml: a shortened path would have found none.
    EXPECT_EQ(state("Deep Service"), SERVICE_STOPPED);
}

class ServiceLifeTest : public ServiceFixture {
protected:
    ServiceLifeTest() : ServiceFixture({typeOneBoard + "EARLY"}) {}
};

TEST_F(ServiceLifeTest, BoardsAtStartAndOnArrivalGetTheirFirmware)
{
    write("data/service.xml", appendingConfig);
    installAndStart();
    // The first scan served the board attached before the start: it came back configured, with
    // the shipped image's firmware version.
    EXPECT_EQ(read("service.log"), "Unconfigured device found: Type one\n");
    EXPECT_EQ(configuredBoards(), (std::map<std::string, std::string>{{"EARLY", "2.0"}}));

    // Running, the service hears arrivals; its handler takes them in order with the controls.
    host.control("attach " + typeTwoBoard + "LATE");
    ASSERT_EQ(control(SERVICE_CONTROL_INTERROGATE), SERVICE_RUNNING);
    EXPECT_EQ(configuredBoards(), (std::map<std::string, std::string>{{"EARLY", "2.0"}, {"LATE", "2.0"}}));
    // Exactly the documented lines, each with the platform's line end.
    EXPECT_EQ(read("service.log"), "Unconfigured device found: Type one\nUnconfigured device found: Type two\n");
}

TEST_F(ServiceLifeTest, ShippedConfigurationStartsTheLogAfreshAtEveryScan)
{
    installAndStart();
    EXPECT_EQ(read("service.log"), "Unconfigured device found: QOR8 board, type 1\n");
    scanOnArrival();
    EXPECT_FALSE(exists("service.log")) << "the probe's scan deleted it and wrote nothing";

    host.control("attach " + typeTwoBoard + "LATE");
    ASSERT_TRUE(eventually([] { return configuredBoards().count("LATE") == 1; }));
    EXPECT_EQ(control(SERVICE_CONTROL_INTERROGATE), SERVICE_RUNNING);
    EXPECT_EQ(read("service.log"), "Unconfigured device found: QOR8 board, type 2\n");
}

TEST_F(ServiceLifeTest, PausedServiceStillScansAndInterrogateChangesNothing)
{
    write("data/service.xml", appendingConfig);
    installAndStart();
    EXPECT_EQ(control(SERVICE_CONTROL_INTERROGATE), SERVICE_RUNNING);
    EXPECT_EQ(control(SERVICE_CONTROL_PAUSE), SERVICE_PAUSED);
    EXPECT_EQ(control(SERVICE_CONTROL_INTERROGATE), SERVICE_PAUSED);

    host.control("attach " + typeTwoBoard + "LATE");
    ASSERT_TRUE(eventually([] { return configuredBoards().count("LATE") == 1; }));
    EXPECT_EQ(state(), SERVICE_PAUSED);
    EXPECT_EQ(control(SERVICE_CONTROL_CONTINUE), SERVICE_RUNNING);
}

TEST_F(ServiceLifeTest, WithoutServiceXmlTheServiceRunsServesNobodyAndLogsNothing)
{
    fs::remove(programFolder + "data/service.xml");
    installAndStart();
    host.control("attach " + typeTwoBoard + "LATE");
    EXPECT_EQ(control(SERVICE_CONTROL_INTERROGATE), SERVICE_RUNNING);
    EXPECT_TRUE(configuredBoards().empty());
    EXPECT_FALSE(exists("service.log"));

    // The next arrival reads the file again.
    write("data/service.xml", appendingConfig);
    scanOnArrival();
    EXPECT_EQ(configuredBoards(), (std::map<std::string, std::string>{{"EARLY", "2.0"}, {"LATE", "2.0"}}));
}

TEST_F(ServiceLifeTest, StopEndsTheProcessWithExitCodeZero)
{
    // The manager starts a script that runs the program and keeps its exit code; the file appears
    // whole, so the test never reads it half written.
    const std::string script = programFolder + "run-and-keep-exit-code";
    folder.write(programSubfolder + "/run-and-keep-exit-code",
                 "#!/bin/sh\n'" + program + "'\necho $? > '" + programFolder + "exit-code.part'\nmv '" +
                     programFolder + "exit-code.part' '" + programFolder + "exit-code'\n");
    fs::permissions(script, fs::perms::owner_all);
    {
        SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(manager, nullptr);
        const std::string quoted = "\"" + script + "\"";
        SC_HANDLE service = CreateServiceA(manager, shippedServiceName, shippedServiceName, SERVICE_ALL_ACCESS,
                                           SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_IGNORE,
                                           quoted.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(service, nullptr) << GetLastError();
        CloseServiceHandle(service);
        CloseServiceHandle(manager);
    }
    ASSERT_EQ(run({"-s"}).exitCode, 0);
    ASSERT_TRUE(eventually([&] { return state() == SERVICE_RUNNING; }));
    EXPECT_EQ(configuredBoards().count("EARLY"), 1u);

    EXPECT_EQ(run({"-k"}).exitCode, 0);
    ASSERT_TRUE(eventually([&] { return exists("exit-code"); }));
    EXPECT_EQ(read("exit-code"), "0\n");
    EXPECT_EQ(state(), SERVICE_STOPPED);
}

TEST_F(ServiceLifeTest, ReportsItsWholeStatusWhileRunningPausedAndStopped)
{
    installAndStart();
    const auto reported = [](DWORD state) {
        // Both process kinds in the type, whatever it was installed with; stop, pause and
        // shutdown accepted; no exit codes, no progress.
        SERVICE_STATUS record{};
        record.dwServiceType = SERVICE_WIN32_OWN_PROCESS | SERVICE_WIN32_SHARE_PROCESS;
        record.dwCurrentState = state;
        record.dwControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE | SERVICE_ACCEPT_SHUTDOWN;
        return describe(record);
    };
    ASSERT_TRUE(status());
    EXPECT_EQ(describe(*status()), reported(SERVICE_RUNNING));
    const struct {
        DWORD control;
        DWORD state;
    } steps[] = {
        {SERVICE_CONTROL_PAUSE, SERVICE_PAUSED},
        {SERVICE_CONTROL_INTERROGATE, SERVICE_PAUSED},
        {SERVICE_CONTROL_CONTINUE, SERVICE_RUNNING},
        {SERVICE_CONTROL_STOP, SERVICE_STOPPED},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.control);
        control(step.control);
        ASSERT_TRUE(eventually([&] { return state() == step.state; })) << state();
        EXPECT_EQ(describe(*status()), reported(step.state));
    }
}

class BusyStartTest : public ServiceFixture {
protected:
    BusyStartTest() : ServiceFixture(boards()) {}

    static std::vector<std::string> boards()
    {
        std::vector<std::string> waiting;
        for (int i = 0; i < 60; ++i)
            waiting.push_back(typeOneBoard + "W" + std::to_string(i));
        return waiting;
    }
};

TEST_F(BusyStartTest, BoardArrivingWhileTheFirstScanRunsIsServed)
{
    write("data/service.xml", appendingConfig);
    ASSERT_EQ(run({"-i"}).exitCode, 0);
    ASSERT_EQ(run({"-s"}).exitCode, 0);
    // The first line is logged after the first scan has listed the boards; the late board is not
    // among them.
    ASSERT_TRUE(eventually([&] { return !read("service.log").empty(); }));
    host.control("attach " + typeTwoBoard + "LATE");
    ASSERT_TRUE(eventually([&] { return state() == SERVICE_RUNNING; })) << state();
    // Arrivals and controls reach the handler in order: the late board's scan is over by now.
    ASSERT_EQ(control(SERVICE_CONTROL_INTERROGATE), SERVICE_RUNNING);
    const auto served = configuredBoards();
    EXPECT_EQ(served.size(), BusyStartTest::boards().size() + 1);
    EXPECT_EQ(served.count("LATE"), 1u);
    EXPECT_NE(read("service.log").find("Unconfigured device found: Type two\n"), std::string::npos);
}

class NotificationTest : public ServiceFixture {};

TEST_F(NotificationTest, BoardWithAHidInterfaceCausesTwoScans)
{
    // Every scan fails on the invalid entry and says so in one line.
    write("data/service.xml", R"(<service append="true"><type name="bad"/></service>)");
    installAndStart();
    const std::string scanLine = "Firmware download failed: Invalid device entry #0\n";
    const std::string before = read("service.log");  // the first scan's

    host.control("attach " + typeOneBoard + "PLAIN");
    host.control("attach " + typeOneBoard + "WITHHID,hid=yes");
    // Removals scan nothing.
    host.control("detach PLAIN");
    host.control("detach WITHHID");
    ASSERT_EQ(control(SERVICE_CONTROL_INTERROGATE), SERVICE_RUNNING);
    EXPECT_EQ(read("service.log"), before + scanLine + scanLine + scanLine);
}

class FailureTest : public ServiceFixture {
protected:
    FailureTest() : ServiceFixture({typeOneBoard + "FIRST", typeTwoBoard + "SECOND"}) {}
};

TEST_F(FailureTest, BadImageOfTheFirstBoardLeavesTheSecondForTheNextArrival)
{
    write("data/service.xml", appendingConfig);
    const std::string image = read("data/orvex_fw_type1.img");
    write("data/orvex_fw_type1.img", image.substr(0, 100));  // cut short
    installAndStart();
    const std::string firstScan = read("service.log");
    const std::string failed = "Unconfigured device found: Type one\nFirmware download failed: DmInt0: ";
    EXPECT_EQ(firstScan.substr(0, failed.size()), failed);
    EXPECT_EQ(std::count(firstScan.begin(), firstScan.end(), '\n'), 2) << "one line for the failure";
    EXPECT_TRUE(configuredBoards().empty()) << "the second board was served";

    write("data/orvex_fw_type1.img", image);
    scanOnArrival();
    EXPECT_EQ(configuredBoards(), (std::map<std::string, std::string>{{"FIRST", "2.0"}, {"SECOND", "2.0"}}));
    EXPECT_EQ(read("service.log"), firstScan + "Unconfigured device found: Type one\nUnconfigured device found: Type two\n");
}

TEST_F(FailureTest, BoardHeldByAnotherProgramIsLoggedWithTheOpenFailure)
{
    write("data/service.xml", appendingConfig);
    host.control("hold FIRST on");
    installAndStart();
    const std::string log = read("service.log");
    const std::string expected = "Unconfigured device found: Type one\nFirmware download failed: DmOpen: board ";
    EXPECT_EQ(log.substr(0, expected.size()), expected);
    EXPECT_NE(log.find("(FIRST) is open in another program\n"), std::string::npos) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
}

TEST_F(FailureTest, BrokenServiceXmlIsOneFailedScanAndTheServiceRunsOn)
{
    const std::string path = programFolder + "/data/service.xml";
    std::string deep;
    std::string crowded = "<service";
    for (int i = 0; i < 100000; ++i) {
        deep += "<a>";
        crowded += " a" + std::to_string(i) + "=\"1\"";
    }
    crowded += "/>";
    // Started with it, the first scan fails before logging is switched on.
    write("data/service.xml", deep);
    installAndStart();
    EXPECT_FALSE(exists("service.log"));

    write("data/service.xml", appendingConfig);
    scanOnArrival();
    const std::string served = "Unconfigured device found: Type one\nUnconfigured device found: Type two\n";
    ASSERT_EQ(read("service.log"), served);

    const struct {
        const char* kind;
        std::function<void()> make;
        std::string failure;
    } broken[] = {
        {"deep", [&] { write("data/service.xml", deep); }, "Elements are nested deeper than 256 levels."},
        // TinyXML would compare the attributes for longer than the manager waits for the handler.
        {"crowded", [&] { write("data/service.xml", crowded); }, "An element has more than 256 attributes."},
        {"folder", [&] { fs::create_directory(path); }, "Can't open file : " + path},
        // A pipe nobody writes to would hold the scan, and every control behind it, for good.
        {"pipe", [&] { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }, "Can't open file : " + path},
    };
    std::string expected = served;
    for (const auto& file : broken) {
        SCOPED_TRACE(file.kind);
        fs::remove(path);
        file.make();
        const auto scan = [&] { scanOnArrival(); };
        ASSERT_TRUE(ReturnsWithoutWaitingOnPipe(path, scan));
        expected += "Firmware download failed: " + file.failure + "\n";
        EXPECT_EQ(read("service.log"), expected);
    }
    fs::remove(path);
}

}  // namespace
}  // namespace fwloadsvc::test

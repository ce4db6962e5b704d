// The service control manager and the device notifications, driven through the stand-in against an
// in-process simulated host, with a small test service program (tests/service/TestService.cpp).
#include <dbt.h>
#include <windows.h>

#include "Client.h"
#include "FirmwareImage.h"
#include "SimHost.h"
#include "dmapi.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

struct ScCloser {
    void operator()(SC_HANDLE h) const { CloseServiceHandle(h); }
};
using ScHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ScCloser>;

constexpr char boardClass[] = "3B9FB65E-45C1-4431-8971-A8B652C4B818";
constexpr char usbDeviceClass[] = "A5DCBF10-6530-11D2-901F-00C04FB951ED";
constexpr char hidClass[] = "4D1E55B2-F16F-11CF-88CB-001111000030";

// How long a test waits for a separate process to get somewhere before it calls that a failure.
constexpr auto patience = std::chrono::seconds(20);

std::vector<std::string> readLines(const std::string& path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

bool startsWith(const std::string& text, const std::string& prefix)
{
    return text.rfind(prefix, 0) == 0;
}

// What the test service logs for a device event: the record's class, name, size and kind.
std::string deviceEvent(const char* type, const char* interfaceClass, const std::string& path)
{
    return std::string("control 11 ") + type + " " + interfaceClass + " " + path +
           " size=" + std::to_string(28 + path.size() + 1) + " type=5";
}

// The calls' result and last error, as one value a test can compare: 0 for success.
DWORD outcome(BOOL result)
{
    return result ? 0 : GetLastError();
}
DWORD outcome(SC_HANDLE handle)
{
    DWORD error = handle ? 0 : GetLastError();
    if (handle)
        CloseServiceHandle(handle);
    return error;
}

class ServiceManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "orvex-services-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder = pattern;
        ::setenv("ORVEX_TEST_SERVICE_DIR", folder.c_str(), 1);
        host = std::make_unique<simhost::testing::SimHost>(std::vector<std::string>{});
    }

    void TearDown() override
    {
        host.reset();
        fs::remove_all(folder);
    }

    static ScHandle manager(DWORD access = SC_MANAGER_ALL_ACCESS)
    {
        ScHandle handle(OpenSCManagerA(nullptr, nullptr, access));
        EXPECT_NE(handle, nullptr) << "OpenSCManagerA failed with " << GetLastError();
        return handle;
    }

    // Installs the test service as the device service installs itself: the program's path quoted.
    ScHandle install(const std::string& name, const std::string& program = TEST_SERVICE_EXE)
    {
        ScHandle scm = manager(SC_MANAGER_CREATE_SERVICE);
        const std::string path = "\"" + program + "\"";
        ScHandle service(CreateServiceA(scm.get(), name.c_str(), name.c_str(), SERVICE_ALL_ACCESS,
                                        SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_IGNORE,
                                        path.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
        EXPECT_NE(service, nullptr) << "CreateServiceA failed with " << GetLastError();
        return service;
    }

    // Installs and starts the test service, and waits until it runs with its notifications.
    ScHandle installAndStart(const std::string& name)
    {
        ScHandle service = install(name);
        EXPECT_TRUE(StartServiceA(service.get(), 0, nullptr)) << GetLastError();
        waitForLine(name, "running");
        return service;
    }

    std::vector<std::string> log(const std::string& name) const { return readLines(folder + "/" + name + ".log"); }

    // Waits until the service's log has a line that starts with `prefix`; gives the whole log.
    std::vector<std::string> waitForLine(const std::string& name, const std::string& prefix) const
    {
        const auto until = std::chrono::steady_clock::now() + patience;
        while (std::chrono::steady_clock::now() < until) {
            std::vector<std::string> lines = log(name);
            for (const std::string& line : lines)
                if (startsWith(line, prefix))
                    return lines;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << "the log of " << name << " never got a line '" << prefix << "...'";
        return log(name);
    }

    static SERVICE_STATUS waitForState(SC_HANDLE service, DWORD state)
    {
        SERVICE_STATUS status{};
        const auto until = std::chrono::steady_clock::now() + patience;
        while (std::chrono::steady_clock::now() < until) {
            EXPECT_TRUE(QueryServiceStatus(service, &status)) << GetLastError();
            if (status.dwCurrentState == state)
                return status;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << "the service never reached state " << state << " (last " << status.dwCurrentState << ")";
        return status;
    }

    // The lines that the handler wrote on entry, in order.
    std::vector<std::string> handled(const std::string& name) const
    {
        std::vector<std::string> entries;
        for (const std::string& line : log(name))
            if (startsWith(line, "enter "))
                entries.push_back(line.substr(6));
        return entries;
    }

    void hold(const std::string& name, bool on) const
    {
        const std::string path = folder + "/" + name + ".hold";
        if (on)
            std::ofstream(path).put('\n');
        else
            fs::remove(path);
    }

    std::string folder;
    std::unique_ptr<simhost::testing::SimHost> host;
};

TEST_F(ServiceManagerTest, InstalledServiceStartsFromAQuotedPathWithBlanksAndStops)
{
    const std::string program = folder + "/with blanks/test service";
    fs::create_directories(fs::path(program).parent_path());
    fs::copy_file(TEST_SERVICE_EXE, program);
    ScHandle service = install("Blank Path Service", program);
    SERVICE_STATUS status{};
    ASSERT_TRUE(QueryServiceStatus(service.get(), &status));
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);

    ASSERT_TRUE(StartServiceA(service.get(), 0, nullptr)) << GetLastError();
    std::vector<std::string> lines = waitForLine("Blank Path Service", "running");
    ASSERT_FALSE(lines.empty());
    // The main function gets the service name first; the program itself an empty command line.
    EXPECT_NE(lines[0].find(" args=1 Blank Path Service"), std::string::npos) << lines[0];
    status = waitForState(service.get(), SERVICE_RUNNING);
    EXPECT_EQ(status.dwControlsAccepted, DWORD{SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE | SERVICE_ACCEPT_SHUTDOWN});

    ASSERT_TRUE(ControlService(service.get(), SERVICE_CONTROL_STOP, &status)) << GetLastError();
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
    EXPECT_EQ(status.dwWin32ExitCode, 0u);
    lines = waitForLine("Blank Path Service", "dispatcher returned");
    EXPECT_EQ(lines.back(), "dispatcher returned argc=1");

    ASSERT_TRUE(DeleteService(service.get()));
    service.reset();
    ScHandle scm = manager();
    EXPECT_EQ(outcome(OpenServiceA(scm.get(), "Blank Path Service", SERVICE_ALL_ACCESS)),
              DWORD{ERROR_SERVICE_DOES_NOT_EXIST});
}

TEST_F(ServiceManagerTest, StartArgumentsFollowTheServiceName)
{
    ScHandle service = install("Arguments");
    LPCSTR arguments[] = {"one", "two words"};
    ASSERT_TRUE(StartServiceA(service.get(), 2, arguments)) << GetLastError();
    std::vector<std::string> lines = waitForLine("Arguments", "running");
    EXPECT_NE(lines[0].find(" args=3 Arguments one two words"), std::string::npos) << lines[0];
}

TEST_F(ServiceManagerTest, EachRefusalHasThePlatformsErrorNumber)
{
    ScHandle scm = manager();
    ScHandle service = install("Refusals");
    SERVICE_STATUS status{};
    const auto create = [&](const char* name) {
        return outcome(CreateServiceA(scm.get(), name, name, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                      SERVICE_DEMAND_START, SERVICE_ERROR_IGNORE, TEST_SERVICE_EXE, nullptr, nullptr,
                                      nullptr, nullptr, nullptr));
    };

    EXPECT_EQ(create("Refusals"), DWORD{ERROR_SERVICE_EXISTS});
    EXPECT_EQ(create("REFUSALS"), DWORD{ERROR_SERVICE_EXISTS}) << "names compare without case";
    for (const char* name : {"", "a/b", "a\\b"}) {
        EXPECT_EQ(create(name), DWORD{ERROR_INVALID_NAME}) << name;
        EXPECT_EQ(outcome(OpenServiceA(scm.get(), name, SERVICE_ALL_ACCESS)), DWORD{ERROR_INVALID_NAME}) << name;
    }
    EXPECT_EQ(outcome(OpenServiceA(scm.get(), "Nobody", SERVICE_ALL_ACCESS)), DWORD{ERROR_SERVICE_DOES_NOT_EXIST});
    EXPECT_EQ(outcome(ControlService(service.get(), SERVICE_CONTROL_STOP, &status)), DWORD{ERROR_SERVICE_NOT_ACTIVE});
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED) << "the refusal reports the status";
    EXPECT_EQ(outcome(ControlService(service.get(), SERVICE_CONTROL_SHUTDOWN, &status)), DWORD{ERROR_INVALID_PARAMETER})
        << "only the manager sends shutdown";

    ASSERT_TRUE(StartServiceA(service.get(), 0, nullptr)) << GetLastError();
    EXPECT_EQ(outcome(StartServiceA(service.get(), 0, nullptr)), DWORD{ERROR_SERVICE_ALREADY_RUNNING});
    waitForLine("Refusals", "running");

    // Rights of the handle: only what it was opened for.
    ScHandle reader(OpenServiceA(scm.get(), "Refusals", SERVICE_QUERY_STATUS));
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(outcome(ControlService(reader.get(), SERVICE_CONTROL_STOP, &status)), DWORD{ERROR_ACCESS_DENIED});
    EXPECT_EQ(outcome(DeleteService(reader.get())), DWORD{ERROR_ACCESS_DENIED});
    EXPECT_EQ(outcome(StartServiceA(reader.get(), 0, nullptr)), DWORD{ERROR_ACCESS_DENIED});
    ScHandle connectOnly = manager(SC_MANAGER_CONNECT);
    EXPECT_EQ(outcome(CreateServiceA(connectOnly.get(), "Other", "Other", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                     SERVICE_DEMAND_START, SERVICE_ERROR_IGNORE, TEST_SERVICE_EXE, nullptr, nullptr,
                                     nullptr, nullptr, nullptr)),
              DWORD{ERROR_ACCESS_DENIED});

    // A running service marked for deletion stays until it stops and its last handle closes.
    ASSERT_TRUE(DeleteService(service.get()));
    EXPECT_EQ(outcome(DeleteService(service.get())), DWORD{ERROR_SERVICE_MARKED_FOR_DELETE});
    EXPECT_EQ(create("Refusals"), DWORD{ERROR_SERVICE_MARKED_FOR_DELETE});
    ASSERT_TRUE(ControlService(service.get(), SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(outcome(StartServiceA(service.get(), 0, nullptr)), DWORD{ERROR_SERVICE_MARKED_FOR_DELETE});
    reader.reset();
    service.reset();
    EXPECT_EQ(outcome(OpenServiceA(scm.get(), "Refusals", SERVICE_QUERY_STATUS)), DWORD{ERROR_SERVICE_DOES_NOT_EXIST});
    EXPECT_EQ(create("Refusals"), 0u) << "the name is free again";

    // Handles of another kind, or none.
    EXPECT_EQ(outcome(QueryServiceStatus(scm.get(), &status)), DWORD{ERROR_INVALID_HANDLE});
    EXPECT_EQ(outcome(CloseServiceHandle(nullptr)), DWORD{ERROR_INVALID_HANDLE});
}

TEST_F(ServiceManagerTest, CreateRefusesWhatThisMachineDoesNotOffer)
{
    ScHandle scm = manager();
    struct Case {
        const char* what;
        DWORD type;
        DWORD start;
        const char* path;
        const char* account;
        DWORD expected;
    };
    const Case cases[] = {
        {"driver type", SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START, TEST_SERVICE_EXE, nullptr, ERROR_INVALID_PARAMETER},
        {"boot start", SERVICE_WIN32_OWN_PROCESS, SERVICE_BOOT_START, TEST_SERVICE_EXE, nullptr, ERROR_INVALID_PARAMETER},
        {"no path", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, nullptr, nullptr, ERROR_INVALID_PARAMETER},
        {"text after the quoted path", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, "\"/bin/true\" -x", nullptr,
         ERROR_INVALID_PARAMETER},
        {"another account", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, TEST_SERVICE_EXE, "somebody",
         ERROR_INVALID_PARAMETER},
        {"the local system account", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, TEST_SERVICE_EXE, "LocalSystem", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(outcome(CreateServiceA(scm.get(), c.what, nullptr, SERVICE_ALL_ACCESS, c.type, c.start,
                                         SERVICE_ERROR_NORMAL, c.path, nullptr, nullptr, nullptr, c.account, nullptr)),
                  c.expected)
            << c.what;
    EXPECT_EQ(outcome(OpenSCManagerA("elsewhere", nullptr, SC_MANAGER_CONNECT)), DWORD{RPC_S_SERVER_UNAVAILABLE});
    EXPECT_EQ(outcome(OpenSCManagerA(nullptr, "Other", SC_MANAGER_CONNECT)), DWORD{ERROR_DATABASE_DOES_NOT_EXIST});
}

TEST_F(ServiceManagerTest, StartFailsForAMissingOrDisabledProgram)
{
    ScHandle scm = manager();
    const std::string missing = "\"" + folder + "/no such program\"";
    ScHandle service(CreateServiceA(scm.get(), "Missing", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                    SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, missing.c_str(), nullptr, nullptr,
                                    nullptr, nullptr, nullptr));
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(outcome(StartServiceA(service.get(), 0, nullptr)), DWORD{ERROR_FILE_NOT_FOUND});
    // A program that ends before it connects.
    ScHandle quitter(CreateServiceA(scm.get(), "Quitter", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                    SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, "/bin/true", nullptr, nullptr, nullptr,
                                    nullptr, nullptr));
    ASSERT_NE(quitter, nullptr);
    EXPECT_EQ(outcome(StartServiceA(quitter.get(), 0, nullptr)), DWORD{ERROR_PROCESS_ABORTED});
    SERVICE_STATUS status{};
    ASSERT_TRUE(QueryServiceStatus(quitter.get(), &status));
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
    ScHandle disabled(CreateServiceA(scm.get(), "Disabled", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                     SERVICE_DISABLED, SERVICE_ERROR_NORMAL, TEST_SERVICE_EXE, nullptr, nullptr,
                                     nullptr, nullptr, nullptr));
    ASSERT_NE(disabled, nullptr);
    EXPECT_EQ(outcome(StartServiceA(disabled.get(), 0, nullptr)), DWORD{ERROR_SERVICE_DISABLED});
}

TEST_F(ServiceManagerTest, TheSameProgramStartedByHandCannotConnect)
{
    // Without the manager's start, and with a start token that the manager never handed out.
    for (const char* environment : {"", "ORVEX_SERVICE_START=forged "}) {
        const std::string command = std::string("env -u ORVEX_SERVICE_START ") + environment + "'" + TEST_SERVICE_EXE + "'";
        FILE* program = ::popen(command.c_str(), "r");
        ASSERT_NE(program, nullptr);
        char output[256] = {};
        std::size_t got = std::fread(output, 1, sizeof output - 1, program);
        int status = ::pclose(program);
        EXPECT_EQ(std::string(output, got), "dispatcher failed 1063 argc=1\n") << environment;
        EXPECT_EQ(WEXITSTATUS(status), 1);
    }
    SERVICE_TABLE_ENTRYA table[] = {{const_cast<LPSTR>("x"), nullptr}, {nullptr, nullptr}};
    EXPECT_EQ(outcome(StartServiceCtrlDispatcherA(table)), DWORD{ERROR_INVALID_PARAMETER});
}

TEST_F(ServiceManagerTest, ServiceSideCallsRefuseOutsideAServiceAndBadArguments)
{
    // These only work inside a started service; the test service checks the rest from there.
    EXPECT_EQ(RegisterServiceCtrlHandlerExA("x", [](DWORD, DWORD, LPVOID, LPVOID) -> DWORD { return 0; }, nullptr),
              nullptr);
    EXPECT_EQ(GetLastError(), DWORD{ERROR_SERVICE_NOT_IN_EXE});
    SERVICE_STATUS status{};
    EXPECT_EQ(outcome(SetServiceStatus(nullptr, &status)), DWORD{ERROR_INVALID_HANDLE});
    DEV_BROADCAST_DEVICEINTERFACE_A filter{sizeof filter, DBT_DEVTYP_DEVICEINTERFACE, 0, {}, {0}};
    EXPECT_EQ(RegisterDeviceNotificationA(nullptr, &filter, DEVICE_NOTIFY_WINDOW_HANDLE), nullptr);
    EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_PARAMETER});
    EXPECT_EQ(RegisterDeviceNotificationA(nullptr, &filter, DEVICE_NOTIFY_SERVICE_HANDLE), nullptr);
    EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_HANDLE});

    installAndStart("Inside");
    const std::vector<std::string> lines = log("Inside");
    for (const char* expected : {"handler-null 87", "status-bad-state 13", "notify-bad-type 13"})
        EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << expected;
}

TEST_F(ServiceManagerTest, ControlsReachTheHandlerOneAtATimeInOrder)
{
    ScHandle service = installAndStart("Ordered");
    hold("Ordered", true);
    // The pause waits in the handler; what comes meanwhile queues behind it.
    SERVICE_STATUS pauseStatus{};
    std::thread pauser([&] { EXPECT_TRUE(ControlService(service.get(), SERVICE_CONTROL_PAUSE, &pauseStatus)); });
    waitForLine("Ordered", "enter control 2");
    host->control("attach serial=ONE");
    host->control("detach ONE");
    hold("Ordered", false);
    pauser.join();
    EXPECT_EQ(pauseStatus.dwCurrentState, SERVICE_PAUSED) << "ControlService returned before the handler did";

    SERVICE_STATUS status{};
    ASSERT_TRUE(ControlService(service.get(), SERVICE_CONTROL_CONTINUE, &status));
    EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);
    ASSERT_TRUE(ControlService(service.get(), SERVICE_CONTROL_INTERROGATE, &status));
    EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);
    ASSERT_TRUE(ControlService(service.get(), SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);

    const std::string board = "\\\\?\\usb#vid_2a9d&pid_7e41#ONE#{3b9fb65e-45c1-4431-8971-a8b652c4b818}";
    const std::vector<std::string> expected = {
        "control 2",
        deviceEvent("8000", boardClass, board),
        deviceEvent("8004", boardClass, board),
        "control 3",
        "control 4",
        "control 1",
    };
    EXPECT_EQ(handled("Ordered"), expected);
    // Each control left the handler before the next one entered it.
    std::vector<std::string> sequence;
    for (const std::string& line : log("Ordered"))
        if (startsWith(line, "enter ") || startsWith(line, "leave "))
            sequence.push_back(line);
    for (std::size_t i = 0; i + 1 < sequence.size(); i += 2) {
        EXPECT_TRUE(startsWith(sequence[i], "enter ")) << sequence[i];
        EXPECT_EQ(sequence[i + 1], "leave " + sequence[i].substr(6));
    }
}

TEST_F(ServiceManagerTest, ControlsThatTheStateDoesNotAllowAreRefused)
{
    ScHandle service = install("Slow");
    std::ofstream(folder + "/Slow.slow-start").put('\n');
    ASSERT_TRUE(StartServiceA(service.get(), 0, nullptr));
    SERVICE_STATUS status{};
    waitForLine("Slow", "notify-bad-type");
    EXPECT_EQ(outcome(ControlService(service.get(), SERVICE_CONTROL_INTERROGATE, &status)),
              DWORD{ERROR_SERVICE_CANNOT_ACCEPT_CTRL});
    EXPECT_EQ(status.dwCurrentState, SERVICE_START_PENDING);
    fs::remove(folder + "/Slow.slow-start");
    waitForLine("Slow", "running");
    EXPECT_EQ(outcome(ControlService(service.get(), 200, &status)), 0u) << "user-defined controls pass";
    EXPECT_EQ(outcome(ControlService(service.get(), 7, &status)), DWORD{ERROR_INVALID_PARAMETER});
}

TEST_F(ServiceManagerTest, ADeadServiceProcessIsStoppedAndCanStartAgain)
{
    ScHandle service = installAndStart("Doomed");
    const std::string first = log("Doomed").at(0);
    const int pid = std::stoi(first.substr(first.find("pid=") + 4));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    SERVICE_STATUS status = waitForState(service.get(), SERVICE_STOPPED);
    EXPECT_EQ(status.dwWin32ExitCode, DWORD{ERROR_PROCESS_ABORTED});
    EXPECT_EQ(outcome(ControlService(service.get(), SERVICE_CONTROL_INTERROGATE, &status)), DWORD{ERROR_SERVICE_NOT_ACTIVE});
    fs::remove(folder + "/Doomed.log");
    ASSERT_TRUE(StartServiceA(service.get(), 0, nullptr)) << GetLastError();
    waitForState(service.get(), SERVICE_RUNNING);
}

TEST_F(ServiceManagerTest, EveryInterfaceOfAnAttachedOrDetachedBoardIsAnEvent)
{
    ScHandle service = installAndStart("Watcher");
    host->control("attach serial=ONE");
    // A board that needs firmware shows two interfaces.
    host->control("attach serial=TWO,needs-fw=yes,hid=yes");
    host->control("detach TWO");
    SERVICE_STATUS status{};
    // Controls and events share one queue: once the interrogation is answered, every event is in.
    ASSERT_TRUE(ControlService(service.get(), SERVICE_CONTROL_INTERROGATE, &status));

    const std::string one = "\\\\?\\usb#vid_2a9d&pid_7e41#ONE#{3b9fb65e-45c1-4431-8971-a8b652c4b818}";
    const std::string two = "\\\\?\\usb#vid_2a9d&pid_7e40#TWO#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
    const std::string twoHid = "\\\\?\\hid#vid_2a9d&pid_7e40#TWO#{4d1e55b2-f16f-11cf-88cb-001111000030}";
    const std::vector<std::string> expected = {
        deviceEvent("8000", boardClass, one), deviceEvent("8000", usbDeviceClass, two), deviceEvent("8000", hidClass, twoHid),
        deviceEvent("8004", usbDeviceClass, two), deviceEvent("8004", hidClass, twoHid), "control 4",
    };
    EXPECT_EQ(handled("Watcher"), expected);
}

TEST_F(ServiceManagerTest, FirmwareThatReEnumeratesABoardIsRemovalsAndAnArrival)
{
    ScHandle service = installAndStart("Reborn");
    host->control("attach serial=NF,needs-fw=yes,hid=yes");
    simhost::FirmwareImage image;
    image.deviceType = 1;
    image.payload = simhost::makeFirmwarePayload(4096, 7);
    const std::string file = folder + "/fw.img";
    std::ofstream(file, std::ios::binary) << simhost::makeFirmwareImage(image);
    ASSERT_EQ(DmInitEx(folder.c_str()), DM_OK);
    int32_t count = 0, handle = -1;
    ASSERT_EQ(DmEnumerate(DM_FILTER_ALL, &count), DM_OK);
    ASSERT_EQ(count, 1);
    ASSERT_EQ(DmOpen(0, &handle), DM_OK);
    EXPECT_EQ(DmInt0(handle, 1, file.c_str()), DM_OK);
    EXPECT_EQ(DmClose(handle), DM_OK);
    EXPECT_EQ(DmDeInit(), DM_OK);
    SERVICE_STATUS status{};
    ASSERT_TRUE(ControlService(service.get(), SERVICE_CONTROL_INTERROGATE, &status));

    const std::string boot = "\\\\?\\usb#vid_2a9d&pid_7e40#NF#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
    const std::string bootHid = "\\\\?\\hid#vid_2a9d&pid_7e40#NF#{4d1e55b2-f16f-11cf-88cb-001111000030}";
    const std::string configured = "\\\\?\\usb#vid_2a9d&pid_7e41#NF#{3b9fb65e-45c1-4431-8971-a8b652c4b818}";
    const std::vector<std::string> expected = {
        deviceEvent("8000", usbDeviceClass, boot), deviceEvent("8000", hidClass, bootHid), deviceEvent("8004", usbDeviceClass, boot),
        deviceEvent("8004", hidClass, bootHid),    deviceEvent("8000", boardClass, configured), "control 4",
    };
    EXPECT_EQ(handled("Reborn"), expected);
}

TEST_F(ServiceManagerTest, TheToolsCommandsListAndControlServicesByName)
{
    ScHandle service = installAndStart("Named With Blanks");
    install("Idle");
    EXPECT_EQ(host->control("services"), "stopped Idle\nrunning Named With Blanks\n");
    EXPECT_EQ(host->control("service pause Named With Blanks"), "paused\n");
    EXPECT_EQ(host->control("service interrogate Named With Blanks"), "paused\n");
    EXPECT_EQ(host->control("service continue Named With Blanks"), "running\n");
    EXPECT_EQ(host->control("service stop Named With Blanks"), "stopped\n");
    try {
        host->control("service stop Named With Blanks");
        ADD_FAILURE() << "a stopped service took a stop";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("1062"), std::string::npos) << e.what();
    }
    EXPECT_THROW(host->control("service restart Idle"), std::invalid_argument);
    EXPECT_THROW(host->control("service stop"), std::invalid_argument);
}

TEST_F(ServiceManagerTest, AStoppingHostSendsShutdownToItsServices)
{
    ScHandle service = installAndStart("Shut");
    service.reset();
    host.reset();
    const std::vector<std::string> expected = {"control 5"};
    EXPECT_EQ(handled("Shut"), expected);
}

TEST_F(ServiceManagerTest, AClientThatDiesWaitingForAHandlerLeavesTheManagerUsable)
{
    ScHandle service = installAndStart("Survivor");
    hold("Survivor", true);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        SC_HANDLE own = OpenServiceA(scm, "Survivor", SERVICE_ALL_ACCESS);
        SERVICE_STATUS status;
        ControlService(own, SERVICE_CONTROL_PAUSE, &status);
        ::_exit(0);
    }
    waitForLine("Survivor", "enter control 2");
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    hold("Survivor", false);

    SERVICE_STATUS status{};
    ASSERT_TRUE(ControlService(service.get(), SERVICE_CONTROL_CONTINUE, &status)) << GetLastError();
    EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);
    ScHandle scm = manager();
    ScHandle again(OpenServiceA(scm.get(), "Survivor", SERVICE_ALL_ACCESS));
    EXPECT_NE(again, nullptr);
    ASSERT_TRUE(ControlService(again.get(), SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
}

TEST_F(ServiceManagerTest, MalformedOrMisplacedRequestsEndOnlyThatCall)
{
    using simhost::wire::Op;
    using simhost::wire::Writer;
    struct Case {
        const char* what;
        std::vector<std::pair<Op, std::string>> requests;  // the last one's answer is checked
        DWORD expected;
    };
    const std::string statusBytes(7 * 4, '\0');
    const Case cases[] = {
        {"an empty dispatcher connect", {{Op::DispatcherConnect, ""}}, ERROR_INVALID_PARAMETER},
        {"a token nobody was given", {{Op::DispatcherConnect, Writer().str("guess").bytes}},
         ERROR_FAILED_SERVICE_CONTROLLER_CONNECT},
        {"a status key nobody was given", {{Op::StatusOpen, Writer().str("guess").bytes}}, ERROR_INVALID_HANDLE},
        {"a status before any connect", {{Op::SetStatus, statusBytes}}, ERROR_INVALID_PARAMETER},
        {"a control asked for by a manager handle",
         {{Op::ScmOpen, Writer().u32(SC_MANAGER_ALL_ACCESS).bytes}, {Op::NextControl, Writer().u32(0).bytes}},
         ERROR_INVALID_PARAMETER},
        {"a service handle never opened",
         {{Op::ScmOpen, Writer().u32(SC_MANAGER_ALL_ACCESS).bytes}, {Op::QueryStatus, Writer().u32(99).bytes}},
         ERROR_INVALID_HANDLE},
        {"a create cut short",
         {{Op::ScmOpen, Writer().u32(SC_MANAGER_ALL_ACCESS).bytes}, {Op::CreateService, Writer().str("x").bytes}},
         ERROR_INVALID_PARAMETER},
        {"start arguments that the message does not hold",
         {{Op::ScmOpen, Writer().u32(SC_MANAGER_ALL_ACCESS).bytes},
          {Op::OpenService, Writer().str("Sturdy").u32(SERVICE_ALL_ACCESS).bytes},
          {Op::StartService, Writer().u32(1).u32(0xFFFFFFFF).bytes}},
         ERROR_INVALID_PARAMETER},
    };
    ScHandle service = install("Sturdy");
    for (const Case& c : cases) {
        simhost::wire::Client client(host->socketPath());
        simhost::wire::Answer answer;
        for (const auto& [op, payload] : c.requests)
            answer = client.call(op, payload);
        EXPECT_EQ(answer.code, c.expected) << c.what;
    }
    ASSERT_TRUE(StartServiceA(service.get(), 0, nullptr)) << GetLastError();
    waitForState(service.get(), SERVICE_RUNNING);
}

// Runs `calls` as user 65534 in a child process; gives the values it reported.
std::vector<DWORD> asAnotherUser(const std::function<std::vector<DWORD>()>& calls)
{
    int pipe[2];
    if (::pipe(pipe) != 0)
        return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe[0]);
        std::vector<DWORD> results;
        if (::setgid(65534) == 0 && ::setuid(65534) == 0)
            results = calls();
        ssize_t ignored = ::write(pipe[1], results.data(), results.size() * sizeof(DWORD));
        (void)ignored;
        ::_exit(0);
    }
    ::close(pipe[1]);
    std::vector<DWORD> results;
    DWORD value;
    while (::read(pipe[0], &value, sizeof value) == sizeof value)
        results.push_back(value);
    ::close(pipe[0]);
    ::waitpid(child, nullptr, 0);
    return results;
}

TEST_F(ServiceManagerTest, AnotherUserIsDeniedWhatNeedsAdministratorRights)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "switching to another user needs root";
    install("Guarded");
    const auto tryEverything = [] {
        std::vector<DWORD> results;
        SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
        results.push_back(scm ? 0 : GetLastError());
        results.push_back(outcome(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE)));
        results.push_back(outcome(OpenServiceA(scm, "Guarded", SERVICE_START)));
        results.push_back(outcome(OpenServiceA(scm, "Guarded", SERVICE_STOP)));
        results.push_back(outcome(OpenServiceA(scm, "Guarded", DELETE)));
        SC_HANDLE reader = OpenServiceA(scm, "Guarded", SERVICE_QUERY_STATUS);
        SERVICE_STATUS status{};
        results.push_back(outcome(QueryServiceStatus(reader, &status)));
        results.push_back(status.dwCurrentState);
        return results;
    };
    // The host's socket is the owner's alone: another user does not even reach it.
    EXPECT_EQ(asAnotherUser(tryEverything).at(0), DWORD{ERROR_ACCESS_DENIED});

    // Opened to everybody, the host itself holds the line.
    fs::permissions(fs::path(host->socketPath()).parent_path(), fs::perms::others_exec, fs::perm_options::add);
    fs::permissions(host->socketPath(), fs::perms::others_read | fs::perms::others_write, fs::perm_options::add);
    const std::vector<DWORD> expected = {0, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED,
                                         ERROR_ACCESS_DENIED, 0, SERVICE_STOPPED};
    EXPECT_EQ(asAnotherUser(tryEverything), expected);
}

TEST_F(ServiceManagerTest, InstalledServicesOutliveARestartOfTheHostWithAStateFolder)
{
    host.reset();
    simhost::HostOptions options;
    options.stateDir = folder + "/state";
    host = std::make_unique<simhost::testing::SimHost>(std::vector<std::string>{}, options);
    install("Kept");
    host = nullptr;
    host = std::make_unique<simhost::testing::SimHost>(std::vector<std::string>{}, options);
    EXPECT_EQ(host->control("services"), "stopped Kept\n");
    ScHandle scm = manager();
    ScHandle service(OpenServiceA(scm.get(), "Kept", SERVICE_ALL_ACCESS));
    ASSERT_NE(service, nullptr);
    ASSERT_TRUE(StartServiceA(service.get(), 0, nullptr)) << GetLastError();
    waitForLine("Kept", "running");
    ASSERT_TRUE(DeleteService(service.get()));
    service.reset();
    host = nullptr;
    host = std::make_unique<simhost::testing::SimHost>(std::vector<std::string>{}, options);
    EXPECT_EQ(host->control("services"), "");
}

TEST_F(ServiceManagerTest, ADatabaseThatCannotBeWrittenFailsTheChangeAndKeepsTheServices)
{
    host.reset();
    simhost::HostOptions options;
    options.stateDir = folder + "/state";
    host = std::make_unique<simhost::testing::SimHost>(std::vector<std::string>{}, options);
    ScHandle kept = install("Kept");
    // A folder where the new database is written first makes every save fail.
    fs::create_directories(options.stateDir + "/services.db.tmp");

    ScHandle scm = manager();
    EXPECT_EQ(outcome(CreateServiceA(scm.get(), "Other", "Other", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                     SERVICE_AUTO_START, SERVICE_ERROR_IGNORE, "\"" TEST_SERVICE_EXE "\"", nullptr,
                                     nullptr, nullptr, nullptr, nullptr)),
              DWORD{ERROR_GEN_FAILURE});
    EXPECT_EQ(outcome(DeleteService(kept.get())), DWORD{ERROR_GEN_FAILURE});
    kept.reset();
    EXPECT_EQ(host->control("services"), "stopped Kept\n");

    fs::remove(options.stateDir + "/services.db.tmp");
    kept.reset(OpenServiceA(scm.get(), "Kept", SERVICE_ALL_ACCESS));
    ASSERT_NE(kept, nullptr);
    EXPECT_TRUE(DeleteService(kept.get())) << GetLastError();
}

TEST(ModuleFileName, IsTheRunningProgramsPathAndCutsToTheBuffer)
{
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    char buffer[4096];
    ASSERT_EQ(GetModuleFileNameA(nullptr, buffer, sizeof buffer), self.size());
    EXPECT_EQ(std::string(buffer), self);
    char small[5];
    SetLastError(0);
    EXPECT_EQ(GetModuleFileNameA(nullptr, small, sizeof small), sizeof small);
    EXPECT_EQ(GetLastError(), DWORD{ERROR_INSUFFICIENT_BUFFER});
    EXPECT_EQ(std::string(small), self.substr(0, 4));
    int dummy;
    EXPECT_EQ(GetModuleFileNameA(reinterpret_cast<HMODULE>(&dummy), buffer, sizeof buffer), 0u);
    EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_HANDLE});
}

}  // namespace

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
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// posix_spawn passes this process's environment on to the host program it starts.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// Lets ScHandle close manager and service handles when they go out of scope.
struct ScCloser {
    void operator()(SC_HANDLE h) const { CloseServiceHandle(h); }
};
using ScHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ScCloser>;

// Interface classes in the form the test service logs them, upper case and without braces; device
// paths carry them in lower case.
constexpr char boardClass[] = "3B9FB65E-45C1-4431-8971-A8B652C4B818";
constexpr char usbDeviceClass[] = "A5DCBF10-6530-11D2-901F-00C04FB951ED";
constexpr char hidClass[] = "4D1E55B2-F16F-11CF-88CB-001111000030";

// How long a test waits for a separate process to get somewhere before it calls that a failure.
constexpr auto patience = std::chrono::seconds(20);

// A missing file gives an empty list, which the polling helpers treat as "not yet".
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
    // rfind starting at position 0 can only match at the start, so this is a prefix test that
    // never scans the rest of the text.
    return text.rfind(prefix, 0) == 0;
}

// What the test service logs for a device event: the record's class, name, size and kind.
std::string deviceEvent(const char* type, const char* interfaceClass, const std::string& path)
{
    // Control 11 is the device-event control, and type 5 is the device-interface record. The size
    // is the record's 28-byte header (three DWORDs and a GUID) plus the path and its terminator,
    // so a 70-character path gives size=99.
    return std::string("control 11 ") + type + " " + interfaceClass + " " + path +
           " size=" + std::to_string(28 + path.size() + 1) + " type=5";
}

// The board-class interface path of a configured default board.
std::string boardInterface(const std::string& serial)
{
    // Uses the vid/pid of a configured board; a board that still needs firmware shows up under a
    // different pid.
    return "\\\\?\\usb#vid_2a9d&pid_7e41#" + serial + "#{3b9fb65e-45c1-4431-8971-a8b652c4b818}";
}

// Whether the process runs (a zombie, whose parent has not taken its end yet, does not).
bool alive(pid_t pid)
{
    // A process that has ended and been reaped has no stat file, and counts as not alive.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return false;
    // The command name in parentheses may itself contain spaces or ')', so the state letter is
    // read two characters after the last ')'. For example, "123 (sleep) S ..." gives 'S'.
    const std::size_t end = line.rfind(')');
    return end != std::string::npos && end + 2 < line.size() && line[end + 2] != 'Z';
}

// Waits until the process has ended; kills it (and fails) when it does not.
void expectEnds(pid_t pid, const char* what)
{
    // Polls every 10 ms for up to the patience limit. A process still running after that is
    // killed, so it does not outlive the test.
    const auto until = std::chrono::steady_clock::now() + patience;
    while (alive(pid) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (alive(pid)) {
        ADD_FAILURE() << what << " (pid " << pid << ") still runs";
        ::kill(pid, SIGKILL);
    }
}

// The calls' result and last error, as one value a test can compare: 0 for success.
DWORD outcome(BOOL result)
{
    // Reads the last error only on failure, so a success always compares as 0.
    return result ? 0 : GetLastError();
}
// Closes any handle it gets, so a test can check a create or open by its error alone without
// leaking the handle.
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
        // mkdtemp replaces the six X's in place, so afterwards the string holds the path of the
        // folder it created.
        std::string pattern = (fs::temp_directory_path() / "orvex-services-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder = pattern;
        ::setenv("ORVEX_TEST_SERVICE_DIR", folder.c_str(), 1);
        // Each test starts with a fresh host that has no boards.
        host = std::make_unique<simhost::testing::SimHost>(std::vector<std::string>{});
    }

    void TearDown() override
    {
        // The host goes first, while the folder its services write into still exists.
        host.reset();
        fs::remove_all(folder);
    }

    void restartHost(const simhost::HostOptions& options)
    {
        // The old host is destroyed before the new one starts with the new options.
        host.reset();
        host = std::make_unique<simhost::testing::SimHost>(std::vector<std::string>{}, options);
    }

    // A service program that never connects a dispatcher: a shell script that writes its pid to
    // <name>.pid (and its start token to <name>.token) and sleeps.
    std::string silentProgram(const std::string& name) const
    {
        const std::string path = folder + "/" + name + ".sh";
        const std::string prefix = folder + "/" + name;
        // The pid goes to a .new file that is then renamed, so a reader polling for the .pid file
        // never sees it half written. exec keeps the same pid for sleep, so the recorded pid is
        // the process that later has to be ended.
        std::ofstream(path) << "#!/bin/sh\n"
                            << "printf %s \"$ORVEX_SERVICE_START\" > '" << prefix << ".token'\n"
                            << "echo $$ > '" << prefix << ".pid.new' && mv '" << prefix << ".pid.new' '" << prefix
                            << ".pid'\n"
                            << "exec sleep 600\n";
        fs::permissions(path, fs::perms::owner_exec, fs::perm_options::add);
        return path;
    }

    // The pid that a silent program wrote, once it has.
    pid_t silentPid(const std::string& name) const
    {
        // Waits up to the patience limit for the file. If it never appears, pid stays 0 and the
        // test is failed.
        const std::string path = folder + "/" + name + ".pid";
        const auto until = std::chrono::steady_clock::now() + patience;
        while (!fs::exists(path) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        pid_t pid = 0;
        std::ifstream(path) >> pid;
        EXPECT_GT(pid, 0) << name << " never wrote its pid";
        return pid;
    }

    // A started service whose silent program this test plays: the test's own connection is its
    // dispatcher.
    struct PlayedService {
        ScHandle service;
        pid_t pid = 0;
        std::optional<simhost::wire::Client> dispatcher;
        std::string statusKey;  // for the status connection
    };
    PlayedService startPlayed(const std::string& name)
    {
        using simhost::wire::Reader;
        // The handle from install becomes the first member; pid, dispatcher and statusKey are
        // filled in below.
        PlayedService played{install(name, silentProgram(name))};
        // StartServiceA does not return until a dispatcher connects, so it runs on its own thread
        // while this thread plays that dispatcher.
        std::thread starter([&] { EXPECT_TRUE(StartServiceA(played.service.get(), 0, nullptr)) << GetLastError(); });
        played.pid = silentPid(name);
        std::string token;
        // The token the program got through ORVEX_SERVICE_START. The host accepts a dispatcher
        // only with a token it handed out.
        std::ifstream(folder + "/" + name + ".token") >> token;
        played.dispatcher.emplace(host->socketPath());
        const simhost::wire::Answer connected =
            played.dispatcher->call(simhost::wire::Op::DispatcherConnect, simhost::wire::Writer().str(token).bytes);
        starter.join();
        EXPECT_EQ(connected.code, 0u);
        if (connected.code == 0) {
            // The answer holds a string, a count of argument strings, those strings, and then the
            // status key; everything before the key is skipped.
            Reader in(connected.payload);
            in.str();
            for (uint32_t arguments = in.u32(); arguments > 0; --arguments)
                in.str();
            played.statusKey = in.str();
        }
        return played;
    }

    // Reports a status over a played service's status connection; gives the host's answer.
    static uint32_t reportStatus(simhost::wire::Client& status, DWORD state, DWORD accepted)
    {
        simhost::wire::Writer record;
        // The seven SERVICE_STATUS fields in order, with only the state and the accepted controls
        // filled in.
        record.u32(SERVICE_WIN32).u32(state).u32(accepted).u32(0).u32(0).u32(0).u32(0);
        return status.call(simhost::wire::Op::SetStatus, record.bytes).code;
    }

    // The pid that the test service logged first.
    pid_t servicePid(const std::string& name) const
    {
        // The service's first log line carries "pid=<n>"; stoi reads the number that follows it.
        const std::string first = waitForLine(name, "main pid=").at(0);
        return std::stoi(first.substr(first.find("pid=") + 4));
    }

    // Holds the handler and sends the control on a thread of its own; returns once the handler has
    // it. The thread ends once hold(name, false) lets the handler return.
    std::thread heldControl(SC_HANDLE service, const std::string& name, DWORD control, SERVICE_STATUS& status) const
    {
        // The hold file exists before the control is sent, so the handler waits once it enters.
        // The caller ends the wait with hold(name, false) and then joins the thread.
        hold(name, true);
        std::thread sender(
            [service, control, &status] { EXPECT_TRUE(ControlService(service, control, &status)) << GetLastError(); });
        // Returns only once the service has logged that its handler received this control.
        waitForLine(name, "enter control " + std::to_string(control));
        return sender;
    }

    // Sends a control through the host's own manager on a thread of its own and returns once the
    // control waits in the service's queue (or was refused before); the future gives its result.
    std::future<uint32_t> queueControl(const std::string& name, DWORD control)
    {
        // shared_ptr keeps the promise and the flag alive for the async task. The exchange makes
        // sure the promise is set only once, although signal runs both from the manager's callback
        // and after the call.
        auto queued = std::make_shared<std::promise<void>>();
        auto signalled = std::make_shared<std::atomic<bool>>(false);
        const auto signal = [queued, signalled] {
            if (!signalled->exchange(true))
                queued->set_value();
        };
        std::future<void> waiting = queued->get_future();
        std::future<uint32_t> result = std::async(std::launch::async, [this, name, control, signal] {
            simhost::ServiceManager& manager = host->host().services();
            const simhost::ServiceHandle handle = manager.openService(name, SERVICE_ALL_ACCESS, true);
            uint32_t code = 0;
            try {
                // The manager asks whether the caller went away only once the control is queued.
                manager.controlService(handle, control, [&] {
                    signal();
                    return false;
                });
            } catch (const simhost::ServiceError& e) {
                code = e.code;
            }
            // Also signals when the call ended without ever invoking the callback, for example
            // when it was refused, so the wait below cannot hang.
            signal();
            manager.closeService(handle);
            return code;
        });
        // Returns the future only after the control is queued, so anything the caller does next
        // comes after it in the queue.
        waiting.wait();
        return result;
    }

    static ScHandle manager(DWORD access = SC_MANAGER_ALL_ACCESS)
    {
        // Null on failure, with the failure recorded; callers that depend on the handle check it
        // with ASSERT.
        ScHandle handle(OpenSCManagerA(nullptr, nullptr, access));
        EXPECT_NE(handle, nullptr) << "OpenSCManagerA failed with " << GetLastError();
        return handle;
    }

    // Installs the test service as the device service installs itself: the program's path quoted.
    ScHandle install(const std::string& name, const std::string& program = TEST_SERVICE_EXE)
    {
        ScHandle scm = manager(SC_MANAGER_CREATE_SERVICE);
        // The quotes keep a path with blanks together as one program, which the blank-path test
        // relies on.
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
        // Rereads the whole log every 10 ms. On timeout it records a failure and still returns the
        // current log, which may be empty.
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

    static SERVICE_STATUS waitForStatus(SC_HANDLE service, const std::function<bool(const SERVICE_STATUS&)>& wanted,
                                        const std::string& what)
    {
        SERVICE_STATUS status{};
        const auto until = std::chrono::steady_clock::now() + patience;
        while (std::chrono::steady_clock::now() < until) {
            // A failed query is recorded, but polling goes on until the patience limit runs out.
            EXPECT_TRUE(QueryServiceStatus(service, &status)) << GetLastError();
            if (wanted(status))
                return status;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << "the service never reached " << what << " (last state " << status.dwCurrentState << ")";
        return status;
    }

    static SERVICE_STATUS waitForState(SC_HANDLE service, DWORD state)
    {
        return waitForStatus(
            service, [state](const SERVICE_STATUS& status) { return status.dwCurrentState == state; },
            "state " + std::to_string(state));
    }

    // The lines that the handler wrote on entry, in order.
    std::vector<std::string> handled(const std::string& name) const
    {
        // Keeps only the lines written on entry to the handler, without the "enter " prefix;
        // "enter control 4" becomes "control 4".
        std::vector<std::string> entries;
        for (const std::string& line : log(name))
            if (startsWith(line, "enter "))
                entries.push_back(line.substr(6));
        return entries;
    }

    // As EXPECT_EQ(handled(name), expected), for a log too long to print whole: names the first
    // entry that differs.
    void expectLongHandledLog(const std::string& name, const std::vector<std::string>& expected) const
    {
        const std::vector<std::string> seen = handled(name);
        EXPECT_EQ(seen.size(), expected.size());
        // mismatch over both full ranges stops at the shorter end, so the reported index is
        // meaningful even when the sizes differ.
        const auto difference = std::mismatch(seen.begin(), seen.end(), expected.begin(), expected.end()).first;
        EXPECT_TRUE(seen == expected) << "first difference at entry " << difference - seen.begin();
    }

    // The controls that the test service will say it accepts.
    void accepts(const std::string& name, DWORD accepted) const
    {
        // The service reads this file for the controls it accepts, so it has to be written before
        // the service starts.
        std::ofstream(folder + "/" + name + ".accepts") << accepted;
    }

    void hold(const std::string& name, bool on) const
    {
        const std::string path = folder + "/" + name + ".hold";
        // The handler waits for as long as this file exists.
        if (on)
            std::ofstream(path).put('\n');
        else
            fs::remove(path);
    }

    std::string folder;
    std::mutex hostLogMutex;  // guards hostLog, which the host writes from its connections' threads
    std::string hostLog;      // of a host that a test started with a log of its own
    // Null after a test destroys the host itself; TearDown's reset accepts that.
    std::unique_ptr<simhost::testing::SimHost> host;
};

TEST_F(ServiceManagerTest, InstalledServiceStartsFromAQuotedPathWithBlanksAndStops)
{
    const std::string program = folder + "/with blanks/test service";
    // A copy in a folder with blanks shows that the quoted path reaches the program whole.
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
    // Without an accepts file, the test service accepts stop, pause/continue and shutdown.
    EXPECT_EQ(status.dwControlsAccepted, DWORD{SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE | SERVICE_ACCEPT_SHUTDOWN});

    ASSERT_TRUE(ControlService(service.get(), SERVICE_CONTROL_STOP, &status)) << GetLastError();
    // ControlService returns the status from after the handler ran, so a stop already shows
    // STOPPED here.
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
    EXPECT_EQ(status.dwWin32ExitCode, 0u);
    lines = waitForLine("Blank Path Service", "dispatcher returned");
    EXPECT_EQ(lines.back(), "dispatcher returned argc=1");

    // Delete, then close the last handle; only after both is the name gone from the manager.
    ASSERT_TRUE(DeleteService(service.get()));
    service.reset();
    ScHandle scm = manager();
    EXPECT_EQ(outcome(OpenServiceA(scm.get(), "Blank Path Service", SERVICE_ALL_ACCESS)),
              DWORD{ERROR_SERVICE_DOES_NOT_EXIST});
}

TEST_F(ServiceManagerTest, AServiceProgramInheritsNoDescriptorOfTheHost)
{
    // One that the host's process holds open across exec, as one its own parent may have left it.
    const int stray = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(stray, 3);
    installAndStart("Sealed");
    ::close(stray);
    const std::vector<std::string> lines = log("Sealed");
    ASSERT_GE(lines.size(), 2u);
    // The service's second log line lists its open descriptors; only the three standard ones may
    // be there.
    EXPECT_EQ(lines[1], "fds 0 1 2");
}

TEST_F(ServiceManagerTest, StartArgumentsFollowTheServiceName)
{
    ScHandle service = install("Arguments");
    LPCSTR arguments[] = {"one", "two words"};
    ASSERT_TRUE(StartServiceA(service.get(), 2, arguments)) << GetLastError();
    std::vector<std::string> lines = waitForLine("Arguments", "running");
    // args=3 means the service name first, then each argument as given, with "two words" kept as
    // one argument.
    EXPECT_NE(lines[0].find(" args=3 Arguments one two words"), std::string::npos) << lines[0];
}

TEST_F(ServiceManagerTest, EachRefusalHasThePlatformsErrorNumber)
{
    ScHandle scm = manager();
    ScHandle service = install("Refusals");
    SERVICE_STATUS status{};
    // Each attempt uses the given name and closes any handle it gets through outcome.
    const auto create = [&](const char* name) {
        return outcome(CreateServiceA(scm.get(), name, name, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                      SERVICE_DEMAND_START, SERVICE_ERROR_IGNORE, TEST_SERVICE_EXE, nullptr, nullptr,
                                      nullptr, nullptr, nullptr));
    };

    EXPECT_EQ(create("Refusals"), DWORD{ERROR_SERVICE_EXISTS});
    EXPECT_EQ(create("REFUSALS"), DWORD{ERROR_SERVICE_EXISTS}) << "names compare without case";
    // The empty name and names containing either slash are refused, both for create and for open.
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
    // A second start while the service runs is refused.
    EXPECT_EQ(outcome(StartServiceA(service.get(), 0, nullptr)), DWORD{ERROR_SERVICE_ALREADY_RUNNING});
    waitForLine("Refusals", "running");

    // Rights of the handle: only what it was opened for.
    ScHandle reader(OpenServiceA(scm.get(), "Refusals", SERVICE_QUERY_STATUS));
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(outcome(ControlService(reader.get(), SERVICE_CONTROL_STOP, &status)), DWORD{ERROR_ACCESS_DENIED});
    EXPECT_EQ(outcome(DeleteService(reader.get())), DWORD{ERROR_ACCESS_DENIED});
    EXPECT_EQ(outcome(StartServiceA(reader.get(), 0, nullptr)), DWORD{ERROR_ACCESS_DENIED});
    ScHandle stopper(OpenServiceA(scm.get(), "Refusals", SERVICE_STOP));
    ASSERT_NE(stopper, nullptr);
    // A handle opened only for SERVICE_STOP has no right to query or interrogate.
    EXPECT_EQ(outcome(QueryServiceStatus(stopper.get(), &status)), DWORD{ERROR_ACCESS_DENIED});
    EXPECT_EQ(outcome(ControlService(stopper.get(), SERVICE_CONTROL_INTERROGATE, &status)), DWORD{ERROR_ACCESS_DENIED});
    ScHandle connectOnly = manager(SC_MANAGER_CONNECT);
    EXPECT_EQ(outcome(CreateServiceA(connectOnly.get(), "Other", "Other", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                     SERVICE_DEMAND_START, SERVICE_ERROR_IGNORE, TEST_SERVICE_EXE, nullptr, nullptr,
                                     nullptr, nullptr, nullptr)),
              DWORD{ERROR_ACCESS_DENIED});

    // A running service marked for deletion stays until it stops and its last handle closes.
    ASSERT_TRUE(DeleteService(service.get()));
    EXPECT_EQ(outcome(DeleteService(service.get())), DWORD{ERROR_SERVICE_MARKED_FOR_DELETE});
    // A service marked for deletion still holds its name, so creating it again fails.
    EXPECT_EQ(create("Refusals"), DWORD{ERROR_SERVICE_MARKED_FOR_DELETE});
    ASSERT_TRUE(ControlService(service.get(), SERVICE_CONTROL_STOP, &status));
    // After the stop, a start is refused as well, because the service is marked for deletion.
    EXPECT_EQ(outcome(StartServiceA(service.get(), 0, nullptr)), DWORD{ERROR_SERVICE_MARKED_FOR_DELETE});
    // The entry goes once all three handles to the service are closed; the manager handle scm does
    // not count.
    reader.reset();
    stopper.reset();
    service.reset();
    EXPECT_EQ(outcome(OpenServiceA(scm.get(), "Refusals", SERVICE_QUERY_STATUS)), DWORD{ERROR_SERVICE_DOES_NOT_EXIST});
    EXPECT_EQ(create("Refusals"), 0u) << "the name is free again";

    // Handles of another kind, or none.
    EXPECT_EQ(outcome(QueryServiceStatus(scm.get(), &status)), DWORD{ERROR_INVALID_HANDLE});
    // Closing a null handle is refused as well.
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
    // Each row's description is also the service's name, so the one accepted row, LocalSystem,
    // stays installed.
    for (const Case& c : cases)
        EXPECT_EQ(outcome(CreateServiceA(scm.get(), c.what, nullptr, SERVICE_ALL_ACCESS, c.type, c.start,
                                         SERVICE_ERROR_NORMAL, c.path, nullptr, nullptr, nullptr, c.account, nullptr)),
                  c.expected)
            << c.what;
    // A remote machine name and a database other than the default one are both refused.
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
    // A program that does not exist fails the start at once with file-not-found.
    EXPECT_EQ(outcome(StartServiceA(service.get(), 0, nullptr)), DWORD{ERROR_FILE_NOT_FOUND});
    // A program that ends before it connects.
    ScHandle quitter(CreateServiceA(scm.get(), "Quitter", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                    SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, "/bin/true", nullptr, nullptr, nullptr,
                                    nullptr, nullptr));
    ASSERT_NE(quitter, nullptr);
    // /bin/true exits before it connects, so the start reports the process as aborted and the
    // service is left STOPPED.
    EXPECT_EQ(outcome(StartServiceA(quitter.get(), 0, nullptr)), DWORD{ERROR_PROCESS_ABORTED});
    SERVICE_STATUS status{};
    ASSERT_TRUE(QueryServiceStatus(quitter.get(), &status));
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
    ScHandle disabled(CreateServiceA(scm.get(), "Disabled", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                     SERVICE_DISABLED, SERVICE_ERROR_NORMAL, TEST_SERVICE_EXE, nullptr, nullptr,
                                     nullptr, nullptr, nullptr));
    ASSERT_NE(disabled, nullptr);
    // A disabled service refuses to start even though its program exists.
    EXPECT_EQ(outcome(StartServiceA(disabled.get(), 0, nullptr)), DWORD{ERROR_SERVICE_DISABLED});
}

TEST_F(ServiceManagerTest, TheSameProgramStartedByHandCannotConnect)
{
    // Without the manager's start, and with a start token that the manager never handed out.
    for (const char* environment : {"", "ORVEX_SERVICE_START=forged "}) {
        // env -u drops any inherited token first; the second run then sets a forged one. Either
        // way, the program must print its single failure line with 1063 and exit with status 1.
        const std::string command = std::string("env -u ORVEX_SERVICE_START ") + environment + "'" + TEST_SERVICE_EXE + "'";
        FILE* program = ::popen(command.c_str(), "r");
        ASSERT_NE(program, nullptr);
        char output[256] = {};
        // Reads at most 255 bytes, so the buffer always ends in zero.
        std::size_t got = std::fread(output, 1, sizeof output - 1, program);
        int status = ::pclose(program);
        EXPECT_EQ(std::string(output, got), "dispatcher failed 1063 argc=1\n") << environment;
        EXPECT_EQ(WEXITSTATUS(status), 1);
    }
    SERVICE_TABLE_ENTRYA table[] = {{const_cast<LPSTR>("x"), nullptr}, {nullptr, nullptr}};
    // A table whose entry has a null function is refused before anything connects.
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
    // An interface filter with every other field left zero.
    DEV_BROADCAST_DEVICEINTERFACE_A filter{sizeof filter, DBT_DEVTYP_DEVICEINTERFACE, 0, {}, {0}};
    // Asking for a window-handle target is refused as a bad parameter; a service target with a
    // null handle is refused as a bad handle.
    EXPECT_EQ(RegisterDeviceNotificationA(nullptr, &filter, DEVICE_NOTIFY_WINDOW_HANDLE), nullptr);
    EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_PARAMETER});
    EXPECT_EQ(RegisterDeviceNotificationA(nullptr, &filter, DEVICE_NOTIFY_SERVICE_HANDLE), nullptr);
    EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_HANDLE});

    installAndStart("Inside");
    const std::vector<std::string> lines = log("Inside");
    // The service logs each of its own checks as "<check> <error>": 87 is the invalid-parameter
    // error and 13 is invalid data.
    for (const char* expected : {"handler-null 87", "status-bad-state 13", "notify-bad-type 13"})
        EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << expected;
}

TEST_F(ServiceManagerTest, ControlsReachTheHandlerOneAtATimeInOrder)
{
    ScHandle service = installAndStart("Ordered");
    // The pause waits in the handler; what comes meanwhile queues behind it.
    SERVICE_STATUS pauseStatus{};
    std::thread pauser = heldControl(service.get(), "Ordered", SERVICE_CONTROL_PAUSE, pauseStatus);
    // These two board events queue while the pause is still held in the handler.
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
    // The order is pause (2), then the arrival (0x8000) and the removal (0x8004) that came during
    // it, then continue (3), interrogate (4) and stop (1).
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
    // Entry and leave lines must alternate in pairs with the same text, which holds only if no
    // control entered while another was still in the handler.
    for (std::size_t i = 0; i + 1 < sequence.size(); i += 2) {
        EXPECT_TRUE(startsWith(sequence[i], "enter ")) << sequence[i];
        EXPECT_EQ(sequence[i + 1], "leave " + sequence[i].substr(6));
    }
}

TEST_F(ServiceManagerTest, ControlsThatTheStateDoesNotAllowAreRefused)
{
    ScHandle service = install("Slow");
    // The slow-start file keeps the service in START_PENDING until the file is removed.
    std::ofstream(folder + "/Slow.slow-start").put('\n');
    ASSERT_TRUE(StartServiceA(service.get(), 0, nullptr));
    SERVICE_STATUS status{};
    // A line the service logs during startup, so it has connected but has not yet reported
    // running.
    waitForLine("Slow", "notify-bad-type");
    EXPECT_EQ(outcome(ControlService(service.get(), SERVICE_CONTROL_INTERROGATE, &status)),
              DWORD{ERROR_SERVICE_CANNOT_ACCEPT_CTRL});
    EXPECT_EQ(status.dwCurrentState, SERVICE_START_PENDING);
    fs::remove(folder + "/Slow.slow-start");
    waitForLine("Slow", "running");
    // 200 lies in the user-defined range 128 to 255 and passes; control 7 is refused as a bad
    // parameter.
    EXPECT_EQ(outcome(ControlService(service.get(), 200, &status)), 0u) << "user-defined controls pass";
    EXPECT_EQ(outcome(ControlService(service.get(), 7, &status)), DWORD{ERROR_INVALID_PARAMETER});
}

TEST_F(ServiceManagerTest, OnlyTheControlsThatAServiceAcceptsReachItsHandler)
{
    struct Case {
        DWORD accepted;
        std::vector<std::pair<DWORD, DWORD>> controls;  // control, expected outcome
    };
    // Interrogate and the user control 200 are always delivered; stop, pause and continue need
    // their accept flag.
    const DWORD refused = ERROR_INVALID_SERVICE_CONTROL;
    const Case cases[] = {
        {0,
         {{SERVICE_CONTROL_PAUSE, refused},
          {SERVICE_CONTROL_CONTINUE, refused},
          {SERVICE_CONTROL_INTERROGATE, 0},
          {200, 0},
          {SERVICE_CONTROL_STOP, refused}}},
        {SERVICE_ACCEPT_STOP,
         {{SERVICE_CONTROL_PAUSE, refused}, {SERVICE_CONTROL_CONTINUE, refused}, {SERVICE_CONTROL_STOP, 0}}},
        {SERVICE_ACCEPT_PAUSE_CONTINUE,
         {{SERVICE_CONTROL_STOP, refused}, {SERVICE_CONTROL_PAUSE, 0}, {SERVICE_CONTROL_CONTINUE, 0}}},
        {SERVICE_ACCEPT_SHUTDOWN, {{SERVICE_CONTROL_STOP, refused}, {SERVICE_CONTROL_PAUSE, refused}}},
    };
    for (const Case& c : cases) {
        const std::string name = "Accepts " + std::to_string(c.accepted);
        // The accepts file is written before the service starts, so the service reports exactly
        // these controls.
        accepts(name, c.accepted);
        ScHandle service = installAndStart(name);
        std::vector<std::string> delivered;
        for (const auto& [control, expected] : c.controls) {
            SERVICE_STATUS status{};
            EXPECT_EQ(outcome(ControlService(service.get(), control, &status)), expected)
                << name << ", control " << control;
            // Every answer, refusals included, carries the status with the accepted controls.
            EXPECT_EQ(status.dwControlsAccepted, c.accepted) << name << ", control " << control;
            if (expected == 0)
                delivered.push_back("control " + std::to_string(control));
        }
        EXPECT_EQ(handled(name), delivered) << name;
    }
}

TEST_F(ServiceManagerTest, TheHandlersRefusalIsTheControlsFailure)
{
    ScHandle service = installAndStart("Refuser");
    SERVICE_STATUS status{};
    // The handler refuses control 201, and its error becomes the control's failure. The control
    // still reached the handler, as the log below shows.
    EXPECT_EQ(outcome(ControlService(service.get(), 201, &status)), DWORD{ERROR_NOT_SUPPORTED});
    EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING) << "the refusal reports the status";
    EXPECT_EQ(outcome(ControlService(service.get(), SERVICE_CONTROL_INTERROGATE, &status)), 0u);
    const std::vector<std::string> expected = {"control 201", "control 4"};
    EXPECT_EQ(handled("Refuser"), expected);
}

TEST_F(ServiceManagerTest, TheStatusThatAServiceReportsReachesItsCallersWhole)
{
    // Every field differs from every other, so that no two can trade places unseen.
    const SERVICE_STATUS records[] = {
        {SERVICE_WIN32, SERVICE_PAUSED, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN, ERROR_GEN_FAILURE, 42, 3,
         4000},
        {SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, ERROR_GEN_FAILURE, 43, 0, 0},
    };
    ScHandle service = installAndStart("Reporter");
    for (const SERVICE_STATUS& record : records) {
        // The service reports the content of this file as its status when control 202 arrives.
        std::ofstream(folder + "/Reporter.status")
            << record.dwServiceType << ' ' << record.dwCurrentState << ' ' << record.dwControlsAccepted << ' '
            << record.dwWin32ExitCode << ' ' << record.dwServiceSpecificExitCode << ' ' << record.dwCheckPoint << ' '
            << record.dwWaitHint;
        SERVICE_STATUS answered{}, queried{};
        // Both the control's answer and a query made afterwards must carry every field unchanged.
        ASSERT_TRUE(ControlService(service.get(), 202, &answered)) << GetLastError();
        ASSERT_TRUE(QueryServiceStatus(service.get(), &queried)) << GetLastError();
        for (const SERVICE_STATUS& seen : {answered, queried}) {
            EXPECT_EQ(seen.dwServiceType, record.dwServiceType);
            EXPECT_EQ(seen.dwCurrentState, record.dwCurrentState);
            EXPECT_EQ(seen.dwControlsAccepted, record.dwControlsAccepted);
            EXPECT_EQ(seen.dwWin32ExitCode, record.dwWin32ExitCode);
            EXPECT_EQ(seen.dwServiceSpecificExitCode, record.dwServiceSpecificExitCode);
            EXPECT_EQ(seen.dwCheckPoint, record.dwCheckPoint);
            EXPECT_EQ(seen.dwWaitHint, record.dwWaitHint);
        }
    }
}

TEST_F(ServiceManagerTest, OnlyTheSevenStatesCanBeReported)
{
    using simhost::wire::Op;
    using simhost::wire::Writer;
    // The test plays the dispatcher, so it can send status records that the real test service
    // never would.
    PlayedService played = startPlayed("States");
    simhost::wire::Client status(host->socketPath());
    // Opens the status connection with the key that the dispatcher connect returned.
    ASSERT_EQ(status.call(Op::StatusOpen, Writer().str(played.statusKey).bytes).code, 0u);
    struct Case {
        DWORD state;
        DWORD expected;
        DWORD shown;  // the state that the manager shows afterwards
    };
    // STOPPED last: it ends the service.
    const Case cases[] = {
        {SERVICE_PAUSED, 0, SERVICE_PAUSED},
        {SERVICE_PAUSED + 1, ERROR_INVALID_DATA, SERVICE_PAUSED},
        {SERVICE_START_PENDING, 0, SERVICE_START_PENDING},
        {SERVICE_STOPPED - 1, ERROR_INVALID_DATA, SERVICE_START_PENDING},
        {SERVICE_STOPPED, 0, SERVICE_STOPPED},
    };
    // Valid states run from 1 (STOPPED) to 7 (PAUSED). 0 and 8 are refused with ERROR_INVALID_DATA
    // and leave the shown state unchanged.
    for (const Case& c : cases) {
        EXPECT_EQ(reportStatus(status, c.state, 0), c.expected) << "state " << c.state;
        SERVICE_STATUS shown{};
        ASSERT_TRUE(QueryServiceStatus(played.service.get(), &shown)) << GetLastError();
        EXPECT_EQ(shown.dwCurrentState, c.shown) << "after state " << c.state;
    }
    ::kill(played.pid, SIGKILL);
}

TEST_F(ServiceManagerTest, ControlsStillQueuedWhenTheServiceStopsFailAsNotActive)
{
    ScHandle service = installAndStart("Queued");
    SERVICE_STATUS stopStatus{};
    std::thread stopper = heldControl(service.get(), "Queued", SERVICE_CONTROL_STOP, stopStatus);
    // This interrogation queues behind the stop that is held in the handler.
    std::future<uint32_t> interrogation = queueControl("Queued", SERVICE_CONTROL_INTERROGATE);
    hold("Queued", false);
    stopper.join();
    EXPECT_EQ(stopStatus.dwCurrentState, SERVICE_STOPPED);
    // When the stop leaves the handler, the interrogation still queued is failed rather than
    // delivered.
    EXPECT_EQ(interrogation.get(), uint32_t{ERROR_SERVICE_NOT_ACTIVE});
    const std::vector<std::string> expected = {"control 1"};
    EXPECT_EQ(handled("Queued"), expected);
}

TEST_F(ServiceManagerTest, AServiceThatTakesNoEventsKeepsOnlyTheLatestOnes)
{
    ScHandle service = installAndStart("Busy");
    SERVICE_STATUS pauseStatus{};
    std::thread pauser = heldControl(service.get(), "Busy", SERVICE_CONTROL_PAUSE, pauseStatus);
    // A control queued before the flood is never what goes.
    std::future<uint32_t> interrogation = queueControl("Busy", SERVICE_CONTROL_INTERROGATE);
    // Twice this many events is maxQueuedEvents + 20 for an even bound, so the queue overflows by
    // 20.
    const std::size_t cycles = simhost::ServiceManager::maxQueuedEvents / 2 + 10;
    for (std::size_t i = 0; i < cycles; ++i) {
        host->control("attach serial=B" + std::to_string(i));
        host->control("detach B" + std::to_string(i));
    }
    hold("Busy", false);
    pauser.join();
    // The interrogation that queued before the flood is still answered.
    EXPECT_EQ(interrogation.get(), 0u);
    SERVICE_STATUS status{};
    ASSERT_TRUE(ControlService(service.get(), 200, &status)) << "every event is in once this is answered";

    // The pause comes first, then the interrogation that queued before the events.
    std::vector<std::string> expected = {"control 2", "control 4"};
    // Only the last maxQueuedEvents events survive. Event n belongs to board n/2, even events are
    // arrivals and odd ones removals, so the first one kept is event 20, the arrival of B10.
    for (std::size_t event = 2 * cycles - simhost::ServiceManager::maxQueuedEvents; event < 2 * cycles; ++event) {
        const std::string path = boardInterface("B" + std::to_string(event / 2));
        expected.push_back(deviceEvent(event % 2 ? "8004" : "8000", boardClass, path));
    }
    expected.push_back("control 200");
    expectLongHandledLog("Busy", expected);
}

TEST_F(ServiceManagerTest, AServiceThatTakesMoreEventsThanItsQueueHoldsHearsEveryOne)
{
    ScHandle service = installAndStart("Tireless");
    // The bound is on the events that wait, not on those the service took in its life. The
    // service catches up every few hundred events, so that none has to be pushed out.
    const std::size_t cycles = simhost::ServiceManager::maxQueuedEvents / 2 + 10;
    std::vector<std::string> expected;
    SERVICE_STATUS status{};
    for (std::size_t i = 0; i < cycles; ++i) {
        const std::string serial = "T" + std::to_string(i);
        host->control("attach serial=" + serial);
        host->control("detach " + serial);
        expected.push_back(deviceEvent("8000", boardClass, boardInterface(serial)));
        expected.push_back(deviceEvent("8004", boardClass, boardInterface(serial)));
        // An interrogation is answered only after everything queued before it, so it lets the
        // service catch up every 256 events and once more at the end.
        if (i % 128 == 127 || i + 1 == cycles) {
            ASSERT_TRUE(ControlService(service.get(), SERVICE_CONTROL_INTERROGATE, &status)) << GetLastError();
            expected.push_back("control 4");
        }
    }
    expectLongHandledLog("Tireless", expected);
}

TEST_F(ServiceManagerTest, AProgramThatNeverConnectsIsEndedAtTheStartLimitWhetherTheCallerWaitsOrNot)
{
    simhost::HostOptions options;
    // Three seconds, so the start limit runs out well within the test's patience.
    options.serviceStartLimit = std::chrono::seconds(3);
    restartHost(options);
    ScHandle service = install("Silent", silentProgram("Silent"));

    // A caller that goes away while the start waits for the program.
    {
        using simhost::wire::Op;
        using simhost::wire::Writer;
        // Optional, so the caller's connection can be dropped at a point the test chooses.
        std::optional<simhost::wire::Client> caller(host->socketPath());
        ASSERT_EQ(caller->call(Op::ScmOpen, Writer().u32(SC_MANAGER_ALL_ACCESS).bytes).code, 0u);
        const simhost::wire::Answer opened =
            caller->call(Op::OpenService, Writer().str("Silent").u32(SERVICE_ALL_ACCESS).bytes);
        ASSERT_EQ(opened.code, 0u);
        // Sends the start without waiting for its answer; the payload is the service handle from
        // the open and a count of zero arguments.
        caller->sendFrame(static_cast<uint32_t>(Op::StartService),
                          Writer().u32(simhost::wire::Reader(opened.payload).u32()).u32(0).bytes);
        // Begun: pending, or already ended by the limit.
        waitForStatus(
            service.get(),
            [](const SERVICE_STATUS& status) {
                // Either the start is pending, or it has already failed with an exit code.
                return status.dwCurrentState != SERVICE_STOPPED || status.dwWin32ExitCode != 0;
            },
            "a start");
        // The caller goes away mid-start; the limit must still end the program.
        caller.reset();
    }
    // The program is ended (and its end taken) before the service shows STOPPED.
    waitForState(service.get(), SERVICE_STOPPED);

    // A caller that waits hears of the timeout.
    EXPECT_EQ(outcome(StartServiceA(service.get(), 0, nullptr)), DWORD{ERROR_SERVICE_REQUEST_TIMEOUT});
    SERVICE_STATUS status{};
    ASSERT_TRUE(QueryServiceStatus(service.get(), &status));
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
}

TEST_F(ServiceManagerTest, ADispatcherThatEndsStopsItsServiceWhileTheProcessLivesOn)
{
    PlayedService played = startPlayed("Orphan");
    // Closing only the dispatcher connection, with the program still running, must stop the
    // service.
    played.dispatcher.reset();
    SERVICE_STATUS status = waitForState(played.service.get(), SERVICE_STOPPED);
    EXPECT_EQ(status.dwWin32ExitCode, DWORD{ERROR_PROCESS_ABORTED});
    EXPECT_TRUE(alive(played.pid)) << "the process ended: this showed nothing about the dispatcher";
    ::kill(played.pid, SIGKILL);
}

TEST_F(ServiceManagerTest, ADeadServiceProcessIsStoppedAndCanStartAgain)
{
    ScHandle service = installAndStart("Doomed");
    const std::string first = log("Doomed").at(0);
    // The first log line holds "main pid=...", the same line that servicePid reads.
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
    // A board that needs firmware appears under another pid and in the USB device and HID classes,
    // not in the board class.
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
    // A 4,096-byte payload for device type 1, written to a file for the library to load.
    image.payload = simhost::makeFirmwarePayload(4096, 7);
    const std::string file = folder + "/fw.img";
    std::ofstream(file, std::ios::binary) << simhost::makeFirmwareImage(image);
    // The one board is opened through the device library and the image file passed to DmInt0. The
    // events that follow come from the board enumerating again.
    ASSERT_EQ(DmInitEx(folder.c_str()), DM_OK);
    int32_t count = 0, handle = -1;
    ASSERT_EQ(DmEnumerate(DM_FILTER_ALL, &count), DM_OK);
    ASSERT_EQ(count, 1);
    ASSERT_EQ(DmOpen(0, &handle), DM_OK);
    EXPECT_EQ(DmInt0(handle, 1, file.c_str()), DM_OK);
    EXPECT_EQ(DmClose(handle), DM_OK);
    EXPECT_EQ(DmDeInit(), DM_OK);
    SERVICE_STATUS status{};
    // Answered only after every event that queued before it.
    ASSERT_TRUE(ControlService(service.get(), SERVICE_CONTROL_INTERROGATE, &status));

    const std::string boot = "\\\\?\\usb#vid_2a9d&pid_7e40#NF#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
    const std::string bootHid = "\\\\?\\hid#vid_2a9d&pid_7e40#NF#{4d1e55b2-f16f-11cf-88cb-001111000030}";
    const std::string configured = "\\\\?\\usb#vid_2a9d&pid_7e41#NF#{3b9fb65e-45c1-4431-8971-a8b652c4b818}";
    // Both boot-time interfaces are removed before the board-class interface of the configured
    // board arrives.
    const std::vector<std::string> expected = {
        deviceEvent("8000", usbDeviceClass, boot), deviceEvent("8000", hidClass, bootHid), deviceEvent("8004", usbDeviceClass, boot),
        deviceEvent("8004", hidClass, bootHid),    deviceEvent("8000", boardClass, configured), "control 4",
    };
    EXPECT_EQ(handled("Reborn"), expected);
}

TEST_F(ServiceManagerTest, TheToolsCommandsListAndControlServicesByName)
{
    ScHandle service = installAndStart("Named With Blanks");
    ScHandle idle = install("Idle");
    // One line per service, its state and then its name, here in name order.
    EXPECT_EQ(host->control("services"), "stopped Idle\nrunning Named With Blanks\n");
    ASSERT_TRUE(DeleteService(idle.get()));
    // A service marked for deletion stays listed until its last handle closes.
    EXPECT_EQ(host->control("services"), "stopped Idle (marked for deletion)\nrunning Named With Blanks\n");
    idle.reset();
    EXPECT_EQ(host->control("service pause Named With Blanks"), "paused\n");
    EXPECT_EQ(host->control("service interrogate Named With Blanks"), "paused\n");
    EXPECT_EQ(host->control("service continue Named With Blanks"), "running\n");
    EXPECT_EQ(host->control("service stop Named With Blanks"), "stopped\n");
    // A refused tool command throws invalid_argument that names the error number, here 1062, the
    // not-active error.
    try {
        host->control("service stop Named With Blanks");
        ADD_FAILURE() << "a stopped service took a stop";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("1062"), std::string::npos) << e.what();
    }
    // Unknown verbs and a missing service name throw too.
    EXPECT_THROW(host->control("service restart Idle"), std::invalid_argument);
    EXPECT_THROW(host->control("service stop"), std::invalid_argument);
}

TEST_F(ServiceManagerTest, AStoppingHostSendsShutdownToTheServicesThatAcceptIt)
{
    struct Case {
        const char* name;
        DWORD accepted;
        bool toldShutdown;
    };
    // Several of each that stop, so that an answer cut off by the host's end would show.
    const Case cases[] = {
        {"None", 0, false},
        {"Stop only", SERVICE_ACCEPT_STOP, false},
        {"Pause only", SERVICE_ACCEPT_PAUSE_CONTINUE, false},
        {"Shutdown only", SERVICE_ACCEPT_SHUTDOWN, true},
        {"Shutdown only 2", SERVICE_ACCEPT_SHUTDOWN, true},
        {"All", SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE | SERVICE_ACCEPT_SHUTDOWN, true},
        {"All 2", SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE | SERVICE_ACCEPT_SHUTDOWN, true},
        {"All 3", SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE | SERVICE_ACCEPT_SHUTDOWN, true},
        {"All 4", SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE | SERVICE_ACCEPT_SHUTDOWN, true},
    };
    for (const Case& c : cases) {
        accepts(c.name, c.accepted);
        installAndStart(c.name);
    }
    // Destroying the host is what stops it. Only the services that accept shutdown get control 5,
    // and each log is read only after the host has gone.
    host.reset();
    for (const Case& c : cases) {
        const std::vector<std::string> lines = log(c.name);
        EXPECT_EQ(handled(c.name), c.toldShutdown ? std::vector<std::string>{"control 5"} : std::vector<std::string>{})
            << c.name;
        // A service that stopped hears so from its dispatcher before the host goes.
        if (c.toldShutdown)
            EXPECT_EQ(lines.empty() ? "" : lines.back(), "dispatcher returned argc=1") << c.name;
    }
}

TEST_F(ServiceManagerTest, AStoppingHostAnswersAStoppedServicesDispatcherUntilItGoes)
{
    using simhost::wire::Op;
    using simhost::wire::Reader;
    using simhost::wire::Writer;
    PlayedService played = startPlayed("Last Words");
    simhost::wire::Client& dispatcher = *played.dispatcher;
    simhost::wire::Client status(host->socketPath());
    ASSERT_EQ(status.call(Op::StatusOpen, Writer().str(played.statusKey).bytes).code, 0u);
    // Every report accepts shutdown, so the stopping host sends this service a shutdown.
    const auto report = [&](DWORD state) { return reportStatus(status, state, SERVICE_ACCEPT_SHUTDOWN); };
    ASSERT_EQ(report(SERVICE_RUNNING), 0u);

    // An idle connection whose hang-up shows when the host starts cutting connections.
    simhost::wire::Client bystander(host->socketPath());
    // The host is destroyed on a thread of its own, so this thread can keep playing the dispatcher
    // while the host stops.
    std::thread stopper([&] { host.reset(); });
    // NextControl answers with a count and then the control: one control, the shutdown.
    const simhost::wire::Answer shutdown = dispatcher.call(Op::NextControl, Writer().u32(0).bytes);
    Reader control(shutdown.payload);
    EXPECT_EQ(control.u32(), 1u);
    EXPECT_EQ(control.u32(), DWORD{SERVICE_CONTROL_SHUTDOWN});
    EXPECT_EQ(report(SERVICE_STOPPED), 0u);
    // The handler's result, and a request more after a while in which a host that did not wait
    // would have cut every connection: each is answered "no more controls".
    for (int request = 0; request < 2; ++request) {
        if (request == 1) {
            // Waits up to 500 ms for the bystander's connection to be cut.
            pollfd cut{bystander.handle(), POLLRDHUP, 0};
            ::poll(&cut, 1, 500);
        }
        try {
            const simhost::wire::Answer last = dispatcher.call(Op::NextControl, Writer().u32(0).bytes);
            EXPECT_EQ(last.code, 0u);
            // A count of zero means there are no more controls.
            EXPECT_EQ(Reader(last.payload).u32(), 0u);
        } catch (const std::runtime_error& e) {
            ADD_FAILURE() << "request " << request << " after the stop: " << e.what();
        }
    }
    ::kill(played.pid, SIGKILL);
    dispatcher.close();
    status.close();
    stopper.join();
}

TEST_F(ServiceManagerTest, AClientThatDiesWaitingForAHandlerLeavesTheManagerUsable)
{
    ScHandle service = installAndStart("Survivor");
    hold("Survivor", true);
    // The child sends a pause that the held handler keeps waiting. Killing the child leaves a
    // control whose caller has vanished.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // Only the child runs this; _exit skips the test framework's exit handlers in the copy.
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
    // Releases the handler, so the pause finishes with nobody left to answer.
    hold("Survivor", false);

    SERVICE_STATUS status{};
    // The next control must still go through; RUNNING shows the continue came after the orphaned
    // pause.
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
    // Seven zero DWORDs, the size of one status record.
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
        // Each case gets a fresh connection; the start at the end shows the host still serves
        // after all of them.
        simhost::wire::Client client(host->socketPath());
        simhost::wire::Answer answer;
        for (const auto& [op, payload] : c.requests)
            answer = client.call(op, payload);
        EXPECT_EQ(answer.code, c.expected) << c.what;
    }
    ASSERT_TRUE(StartServiceA(service.get(), 0, nullptr)) << GetLastError();
    waitForState(service.get(), SERVICE_RUNNING);
}

TEST_F(ServiceManagerTest, ServiceProcessesDieWithAHostKilledOutright)
{
    // The in-process host is dropped, because this test needs a host in a separate process that it
    // can kill.
    host.reset();
    const std::string socket = folder + "/external.sock";
    std::string program = SIMHOST_EXE;
    std::vector<std::string> arguments = {program, "serve", "--socket", socket};
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t server = -1;
    ASSERT_EQ(::posix_spawn(&server, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    // Up once it takes a connection (its socket file comes a moment before).
    const auto until = std::chrono::steady_clock::now() + patience;
    // Tries to connect every 10 ms; NotRunning means the host is not up yet.
    for (bool up = false; !up && std::chrono::steady_clock::now() < until;) {
        try {
            simhost::wire::connectTo(socket);
            up = true;
        } catch (const simhost::wire::NotRunning&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ::setenv("ORVEX_SIMHOST", socket.c_str(), 1);

    // One program hangs before it connects, the other in its handler.
    ScHandle silent = install("Silent", silentProgram("Silent"));
    ScHandle held = installAndStart("Held");
    hold("Held", true);
    // Both calls block: the start waits for a dispatcher that never comes, and the interrogation
    // waits for the held handler.
    std::thread starter([&] { StartServiceA(silent.get(), 0, nullptr); });
    std::thread controller([&] {
        SERVICE_STATUS status;
        ControlService(held.get(), SERVICE_CONTROL_INTERROGATE, &status);
    });
    const pid_t silentPid = this->silentPid("Silent");
    waitForLine("Held", "enter control 4");

    ::kill(server, SIGKILL);
    ::waitpid(server, nullptr, 0);
    // These threads can finish only once the killed host's connections have closed.
    starter.join();
    controller.join();
    // Nothing stops these programs directly, so they must end because the host died.
    expectEnds(silentPid, "the program that never connected");
    expectEnds(servicePid("Held"), "the program held in its handler");
    hold("Held", false);
    ::unsetenv("ORVEX_SIMHOST");
}

TEST_F(ServiceManagerTest, AnotherUserIsDeniedWhatNeedsAdministratorRights)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "switching to another user needs root";
    install("Guarded");
    // Runs as another user. Each entry is the outcome of one step, and the last is the state that
    // was read, 0 if the reader never opened.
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
    EXPECT_EQ(simhost::testing::asAnotherUser(tryEverything).at(0), DWORD{ERROR_ACCESS_DENIED});

    // Opened to everybody, the host itself holds the line.
    fs::permissions(fs::path(host->socketPath()).parent_path(), fs::perms::others_exec, fs::perm_options::add);
    fs::permissions(host->socketPath(), fs::perms::others_read | fs::perms::others_write, fs::perm_options::add);
    // Connecting and querying are allowed; creating, starting, stopping and deleting are refused,
    // and the service reads as SERVICE_STOPPED.
    const std::vector<DWORD> expected = {0, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED,
                                         ERROR_ACCESS_DENIED, 0, SERVICE_STOPPED};
    EXPECT_EQ(simhost::testing::asAnotherUser(tryEverything), expected);
}

TEST_F(ServiceManagerTest, InstalledServicesOutliveARestartOfTheHostWithAStateFolder)
{
    simhost::HostOptions options;
    options.stateDir = folder + "/state";
    restartHost(options);
    // Installed only in the first host; the second host finds it through the state folder.
    install("Kept");
    restartHost(options);
    EXPECT_EQ(host->control("services"), "stopped Kept\n");
    ScHandle scm = manager();
    ScHandle service(OpenServiceA(scm.get(), "Kept", SERVICE_ALL_ACCESS));
    ASSERT_NE(service, nullptr);
    ASSERT_TRUE(StartServiceA(service.get(), 0, nullptr)) << GetLastError();
    waitForLine("Kept", "running");
    ASSERT_TRUE(DeleteService(service.get()));
    service.reset();
    restartHost(options);
    // The delete is kept across the restart as well, so nothing is listed.
    EXPECT_EQ(host->control("services"), "");
}

TEST_F(ServiceManagerTest, ADatabaseThatCannotBeWrittenFailsTheChangeAndKeepsTheServices)
{
    simhost::HostOptions options;
    options.stateDir = folder + "/state";
    // The host writes log lines from its connection threads, so each append is made under the
    // mutex.
    options.log = [this](const std::string& line) {
        std::lock_guard lock(hostLogMutex);
        hostLog += line + "\n";
    };
    restartHost(options);
    ScHandle kept = install("Kept");
    // A folder where the new database is written first makes every save fail.
    fs::create_directories(options.stateDir + "/services.db.tmp");

    ScHandle scm = manager();
    EXPECT_EQ(outcome(CreateServiceA(scm.get(), "Other", "Other", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                     SERVICE_AUTO_START, SERVICE_ERROR_IGNORE, "\"" TEST_SERVICE_EXE "\"", nullptr,
                                     nullptr, nullptr, nullptr, nullptr)),
              DWORD{ERROR_GEN_FAILURE});
    // The delete is refused too, and the listing below shows the service still installed.
    EXPECT_EQ(outcome(DeleteService(kept.get())), DWORD{ERROR_GEN_FAILURE});
    kept.reset();
    EXPECT_EQ(host->control("services"), "stopped Kept\n");
    {
        // Both refusals name the temporary file, which cannot be opened because a folder stands in
        // its place.
        const std::string reason = ": cannot open " + options.stateDir + "/services.db.tmp: File exists\n";
        std::lock_guard lock(hostLogMutex);
        EXPECT_EQ(hostLog, "installing service 'Other' refused" + reason + "deleting service 'Kept' refused" + reason);
    }

    // Once the folder is gone, saving works again and the delete succeeds.
    fs::remove(options.stateDir + "/services.db.tmp");
    kept.reset(OpenServiceA(scm.get(), "Kept", SERVICE_ALL_ACCESS));
    ASSERT_NE(kept, nullptr);
    EXPECT_TRUE(DeleteService(kept.get())) << GetLastError();
}

TEST(ModuleFileName, IsTheRunningProgramsPathAndCutsToTheBuffer)
{
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    char buffer[4096];
    // When the path fits, the result is its length without the terminator.
    ASSERT_EQ(GetModuleFileNameA(nullptr, buffer, sizeof buffer), self.size());
    EXPECT_EQ(std::string(buffer), self);
    char small[5];
    SetLastError(0);
    // A buffer that is too small gives its own size as the result and ERROR_INSUFFICIENT_BUFFER,
    // and holds the first four characters plus a terminator.
    EXPECT_EQ(GetModuleFileNameA(nullptr, small, sizeof small), sizeof small);
    EXPECT_EQ(GetLastError(), DWORD{ERROR_INSUFFICIENT_BUFFER});
    EXPECT_EQ(std::string(small), self.substr(0, 4));
    int dummy;
    // Any module handle other than null fails with 0 and ERROR_INVALID_HANDLE.
    EXPECT_EQ(GetModuleFileNameA(reinterpret_cast<HMODULE>(&dummy), buffer, sizeof buffer), 0u);
    EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_HANDLE});
}

}  // namespace

/*
 * Copies the built service program and its shipped data folder into a private temporary folder,
 * next to a simulated host that keeps its installed services in its own state folder. The
 * constructor depends on members being declared in this order: folder, hostStateFolder, host,
 * programSubfolder, programFolder, program. run forks and executes the copy and captures its
 * output. The status, state and control methods each open fresh manager and service handles
 * through ServiceHandles, and the destructor stops a service still running so it does not outlive
 * the files.
 */
#include "ServiceFixture.h"

#include <orvex.h>

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace fwloadsvc::test {

const char shippedServiceName[] = "Drelmo QOR8 Usb Device Service";
const std::string typeOneBoard = "needs-fw=yes,type=1,serial=";
const std::string typeTwoBoard = "needs-fw=yes,type=2,boot-id=2a9d:7e42,serial=";

// Checks first and sleeps 10 ms between checks. A condition that already holds returns true at
// once, and after 30 s the call returns false following one last check.
bool eventually(const std::function<bool()>& condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Lists the boards that the enumeration call reports for these ids and opens each by index,
// skipping any that fail to open. A board is recorded as "major.minor" (build dropped) only when
// both serial and version reads succeed, and a repeated serial keeps the last value. A failed
// enumeration gives an empty map.
std::map<std::string, std::string> configuredBoards()
{
    std::map<std::string, std::string> boards;
    int32_t count = 0;
    if (OxEnumerate(0x2A9D, 0x7E41, &count) != 0)
        return boards;
    for (int32_t i = 0; i < count; ++i) {
        int32_t handle = 0, major = 0, minor = 0, build = 0;
        char serial[OX_TEXT_BUFFER_SIZE] = {};
        if (OxOpen(i, &handle) != 0)
            continue;
        if (OxGetSerialNumber(handle, serial) == 0 && OxGetFirmwareVersion(handle, &major, &minor, &build) == 0)
            boards[serial] = std::to_string(major) + "." + std::to_string(minor);
        OxClose(handle);
    }
    return boards;
}

std::string describe(const SERVICE_STATUS& status)
{
    std::ostringstream text;
    // std::hex stays in effect until std::dec, so state is printed in hex as well, without a 0x
    // prefix. Exit codes, check point and wait hint are printed in decimal.
    text << std::hex << "type 0x" << status.dwServiceType << ", state " << status.dwCurrentState
         << ", accepts 0x" << status.dwControlsAccepted << std::dec << ", exit codes " << status.dwWin32ExitCode
         << " and " << status.dwServiceSpecificExitCode << ", check point " << status.dwCheckPoint
         << ", wait hint " << status.dwWaitHint;
    return text.str();
}

namespace {

// A manager handle and a service handle, closed on the way out.
struct ServiceHandles {
    // The service is opened only when the manager opened, so either handle may be null, and
    // callers check service before using it.
    ServiceHandles(const std::string& name, DWORD access)
        : manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT)),
          service(manager ? OpenServiceA(manager, name.c_str(), access) : nullptr)
    {
    }
    // Closes the service handle before the manager handle. Copying is deleted below so each handle
    // is closed exactly once.
    ~ServiceHandles()
    {
        if (service)
            CloseServiceHandle(service);
        if (manager)
            CloseServiceHandle(manager);
    }
    ServiceHandles(const ServiceHandles&) = delete;
    ServiceHandles& operator=(const ServiceHandles&) = delete;

    SC_HANDLE manager;
    SC_HANDLE service;
};

// Creates the state folder before the host member is constructed from these options.
simhost::HostOptions keptIn(const std::string& stateFolder)
{
    std::filesystem::create_directories(stateFolder);
    simhost::HostOptions options;
    options.stateDir = stateFolder;
    return options;
}

}  // namespace

ServiceFixture::ServiceFixture(std::vector<std::string> boards, std::string subfolder)
    : hostStateFolder(folder.path() + "/host-state"),
      host(std::move(boards), keptIn(hostStateFolder)),
      programSubfolder(std::move(subfolder)),
      programFolder(folder.path() + "/" + programSubfolder + "/"),
      program(programFolder + "fwloadsvc")
{
    // programFolder ends in '/', so the data folder lands at programFolder + "data".
    std::filesystem::create_directories(programFolder);
    std::filesystem::copy_file(FWLOADSVC_EXE, program);
    std::filesystem::copy(FWLOADSVC_DATA_DIR, programFolder + "data");
}

ServiceFixture::~ServiceFixture()
{
    // A running service would outlive the test's files.
    const DWORD current = state();
    // State 0 means the service is not installed. The wait's result is ignored, and it gives up
    // after 30 s.
    if (current != 0 && current != SERVICE_STOPPED) {
        control(SERVICE_CONTROL_STOP);
        eventually([&] { return state() == SERVICE_STOPPED; });
    }
}

Outcome ServiceFixture::run(const std::vector<std::string>& arguments, std::optional<uid_t> uid) const
{
    const std::string outputPath = folder.path() + "/output.txt";
    std::vector<std::string> args = {program};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // argv points into the strings of args, so args must live until execv. It is built before fork
    // so the child only uses it.
    for (auto& argument : args)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    const pid_t child = fork();
    if (child == 0) {
        // In the child, stdout and stderr both go to output.txt. Exit 126 marks a setup failure,
        // and exit 127 means execv returned.
        const int output = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (output < 0 || dup2(output, 1) < 0 || dup2(output, 2) < 0)
            _exit(126);
        // The group is set before the user, because once setuid drops root the group can no longer
        // be changed. The uid number doubles as the gid.
        if (uid && (setgid(*uid) != 0 || setuid(*uid) != 0))
            _exit(126);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    // A failed fork or wait gives -1, and so does a child ended by a signal. output.txt is read,
    // then removed so the next run starts empty.
    if (child < 0 || waitpid(child, &status, 0) != child)
        return {-1, "cannot run " + program};
    Outcome outcome{WIFEXITED(status) ? WEXITSTATUS(status) : -1, folder.read("output.txt")};
    std::filesystem::remove(outputPath);
    return outcome;
}

void ServiceFixture::write(const std::string& relativePath, const std::string& content) const
{
    folder.write(programSubfolder + "/" + relativePath, content);
}

std::string ServiceFixture::read(const std::string& relativePath) const
{
    return folder.read(programSubfolder + "/" + relativePath);
}

bool ServiceFixture::exists(const std::string& relativePath) const
{
    return folder.exists(programSubfolder + "/" + relativePath);
}

std::optional<SERVICE_STATUS> ServiceFixture::status(const std::string& name) const
{
    // Asks only for query rights. Any failure to open or query gives nullopt.
    ServiceHandles handles(name, SERVICE_QUERY_STATUS);
    SERVICE_STATUS record{};
    if (!handles.service || !QueryServiceStatus(handles.service, &record))
        return std::nullopt;
    return record;
}

DWORD ServiceFixture::state(const std::string& name) const
{
    const auto record = status(name);
    return record ? record->dwCurrentState : 0;
}

DWORD ServiceFixture::control(DWORD code) const
{
    // Returns the state that the handler reported in the control's reply, or 0 when the service
    // cannot be opened or refuses the control.
    ServiceHandles handles(shippedServiceName, SERVICE_ALL_ACCESS);
    SERVICE_STATUS status{};
    if (!handles.service || !ControlService(handles.service, code, &status))
        return 0;
    return status.dwCurrentState;
}

void ServiceFixture::installAndStart() const
{
    // A failing ASSERT ends only this helper, so callers go on unless they check HasFatalFailure.
    ASSERT_EQ(run({"-i"}).exitCode, 0);
    ASSERT_EQ(run({"-s"}).exitCode, 0);
    ASSERT_TRUE(eventually([&] { return state() == SERVICE_RUNNING; })) << "state " << state();
}

void ServiceFixture::scanOnArrival()
{
    // A service that reports running or paused hears arrivals, and the manager hands events and
    // controls to its handler in the order they came: the probe's scan is over when the
    // interrogation is answered.
    const DWORD current = state();
    ASSERT_TRUE(current == SERVICE_RUNNING || current == SERVICE_PAUSED) << current;
    host.control("attach needs-fw=yes,boot-id=2a9d:7e4f,serial=PROBE");
    // An interrogation answered with the same state shows that the handler has finished the
    // probe's arrival before this call returns. The probe is then detached so later listings do
    // not include it.
    ASSERT_EQ(control(SERVICE_CONTROL_INTERROGATE), current);
    host.control("detach PROBE");
}

}  // namespace fwloadsvc::test

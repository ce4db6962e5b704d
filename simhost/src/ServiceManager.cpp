/*
 * Keeps the installed services and runs their programs. Each start forks the program from a reaper
 * thread, which waits for the process to end and kills it if its dispatcher has not connected
 * within the start limit. A started program connects with its one-time start token and then calls
 * nextControl() in a loop, each call handing back the previous handler's result and taking the
 * next queued control; it reports its state through setStatus() under a separate status key.
 * Senders of controls wait on the condition variable changed until their result arrives, the
 * instance ends or a limit passes. One mutex guards the services, their instances and the reapers;
 * shutdown() offers running services a shutdown control, and endProcesses() kills whatever
 * remains.
 */
#include "ServiceManager.h"

#include "../protocol/Client.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <poll.h>
#include <random>
#include <set>
#include <sstream>
#include <sys/pidfd.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace simhost {

namespace {

// The platform's numbers, kept here as the host keeps its own copy of every Win32 number.
constexpr uint32_t managerCreateService = 0x0002;
constexpr uint32_t managerReadRights = 0x0001 | 0x0004 | 0x0010 | 0x20000;  // connect, enumerate,
                                                                           // lock status, read control
constexpr uint32_t serviceQueryStatus = 0x0004;
constexpr uint32_t serviceStart = 0x0010;
constexpr uint32_t serviceStop = 0x0020;
constexpr uint32_t servicePauseContinue = 0x0040;
constexpr uint32_t serviceInterrogate = 0x0080;
constexpr uint32_t serviceUserDefinedControl = 0x0100;
constexpr uint32_t serviceDelete = 0x10000;
constexpr uint32_t serviceAllAccess = 0xF01FF;
constexpr uint32_t serviceReadRights = 0x0001 | serviceQueryStatus | 0x0008 | serviceInterrogate |
                                       serviceUserDefinedControl | 0x20000;

constexpr uint32_t stateStopped = 1;
constexpr uint32_t stateStartPending = 2;
constexpr uint32_t stateStopPending = 3;
constexpr uint32_t statePaused = 7;
constexpr uint32_t acceptStop = 1;
constexpr uint32_t acceptPauseContinue = 2;
constexpr uint32_t acceptShutdown = 4;
constexpr uint32_t controlStop = 1;
constexpr uint32_t controlPause = 2;
constexpr uint32_t controlContinue = 3;
constexpr uint32_t controlInterrogate = 4;
constexpr uint32_t controlShutdown = 5;
constexpr uint32_t controlDeviceEvent = 11;
constexpr uint32_t deviceArrival = 0x8000;
constexpr uint32_t deviceRemoveComplete = 0x8004;
constexpr uint32_t startDisabled = 4;

// How long the platform's manager waits for a handler to return.
constexpr std::chrono::milliseconds answerLimit{30000};
// How long a stopping host gives the services' handlers and processes.
constexpr std::chrono::milliseconds shutdownLimit{5000};

// Indexed by state minus one, since the stopped state is 1.
const char* const stateNames[] = {"stopped", "start-pending", "stop-pending", "running",
                                  "continue-pending", "pause-pending", "paused"};

// Concatenates four random_device values in hex, giving a text key for one start or one status
// connection.
std::string randomKey()
{
    std::random_device source;
    std::ostringstream text;
    text << std::hex;
    for (int i = 0; i < 4; ++i)
        text << source();
    return text.str();
}

// The host's environment without what it sets for each start itself.
std::vector<std::string> hostEnvironment(const std::string& socketPath)
{
    // Drops any inherited socket and start-token variables, so the program sees only the ones this
    // host sets; the token is added for each start in spawn.
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        std::string text = *entry;
        if (text.rfind("ORVEX_SIMHOST=", 0) != 0 && text.rfind("ORVEX_SERVICE_START=", 0) != 0)
            environment.push_back(std::move(text));
    }
    environment.push_back("ORVEX_SIMHOST=" + socketPath);
    return environment;
}

// Starts a service's program: no console, the root folder, a session of its own, the signal
// handling of a fresh process and none of the host's files. It is killed when the calling thread
// ends. Returns its pid, or the errno that kept it from running, negated.
pid_t launch(const char* program, char* const argv[], char* const envp[])
{
    // The pipe is close-on-exec, so a successful exec closes the child's write end and the parent
    // reads end-of-file. A failed exec instead writes its errno there.
    int ends[2];  // the child's exec failure, if any; closed by a successful exec
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return -errno;
    wire::UniqueFd reportRead(ends[0]), reportWrite(ends[1]);
    // Taken before fork, so the child can check that its parent is still this host.
    const pid_t host = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0)
        return -errno;
    if (pid == 0) {
        // Only async-signal-safe calls from here on. A host that died before the death signal was
        // set shows as another parent.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != host)
            ::_exit(127);
        int error = 0;
        const int input = ::open("/dev/null", O_RDONLY);
        const int output = ::open("/dev/null", O_WRONLY);
        // close_range with CLOSE_RANGE_CLOEXEC marks descriptors from 3 upward close-on-exec
        // instead of closing them, so the report pipe stays usable until exec succeeds.
        if (input < 0 || output < 0 || ::dup2(input, 0) < 0 || ::dup2(output, 1) < 0 || ::dup2(output, 2) < 0 ||
            ::setsid() < 0 || ::chdir("/") != 0 || ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
            error = errno;
        } else {
            struct sigaction fresh {};
            fresh.sa_handler = SIG_DFL;
            // The child inherits the forking thread's handlers and signal mask; these are reset so
            // the program starts with default dispositions and nothing blocked.
            for (int signal : {SIGPIPE, SIGINT, SIGTERM, SIGCHLD})
                ::sigaction(signal, &fresh, nullptr);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::execve(program, argv, envp);
            error = errno;
        }
        ssize_t ignored = ::write(reportWrite.get(), &error, sizeof error);
        (void)ignored;
        ::_exit(127);
    }
    // The parent's copy of the write end must be closed, or read would wait forever after a
    // successful exec.
    reportWrite.reset();
    int error = 0;
    ssize_t got;
    while ((got = ::read(reportRead.get(), &error, sizeof error)) < 0 && errno == EINTR) {
    }
    // A full errno means exec failed. The child is reaped here and the error returned negated, so
    // a missing program gives -ENOENT; end-of-file means the program is running.
    if (got == sizeof error) {
        ::waitpid(pid, nullptr, 0);
        return -error;
    }
    return pid;
}

// Missing files and bad formats keep their own codes; every other exec errno is reported as access
// denied.
uint32_t spawnError(int error)
{
    switch (error) {
    case ENOENT:
    case ENOTDIR:
        return win32::errorFileNotFound;
    case ENOEXEC:
        return win32::errorBadExeFormat;
    default:
        return win32::errorAccessDenied;
    }
}

// The right a control needs on the service handle; ERROR_INVALID_PARAMETER for codes that only
// the manager itself sends (shutdown, device events) or that do not exist.
uint32_t rightFor(uint32_t control)
{
    switch (control) {
    case controlStop:
        return serviceStop;
    case controlPause:
    case controlContinue:
        return servicePauseContinue;
    case controlInterrogate:
        return serviceInterrogate;
    default:
        // Codes 128 to 255 are user-defined controls; any other code not listed above throws.
        if (control >= 128 && control <= 255)
            return serviceUserDefinedControl;
        throw ServiceError(win32::errorInvalidParameter);
    }
}

// Stop, pause and continue reach a service only when it said it takes them.
bool accepts(uint32_t controlsAccepted, uint32_t control)
{
    if (control == controlStop)
        return controlsAccepted & acceptStop;
    if (control == controlPause || control == controlContinue)
        return controlsAccepted & acceptPauseContinue;
    // Interrogate and user-defined controls are not gated by controlsAccepted.
    return true;
}

}  // namespace

// One run of a service's program. The service entry, its reaper thread and the dispatcher
// connection all share it, and it outlives the service's pointer to it once the run ends.
struct ServiceManager::Instance {
    std::string key;  // of its service
    std::string serviceName;
    std::vector<std::string> arguments;
    std::string startToken;  // cleared once a dispatcher has used it
    std::string statusKey;
    bool connected = false;     // its dispatcher has connected
    bool startTimedOut = false;  // ended for not connecting in time
    bool stopped = false;       // it reported STOPPED
    bool gone = false;          // its process or its dispatcher has ended
    // Each entry carries a sequence number from nextSequence, which starts at 1 so that inHandler
    // can use 0 for none.
    std::deque<std::pair<uint64_t, ServiceControl>> queue;
    std::size_t queuedEvents = 0;  // device events in the queue
    uint64_t nextSequence = 1;
    uint64_t inHandler = 0;                 // the control handed to the handler, 0 for none
    std::set<uint64_t> awaited;             // controls whose sender waits for the result
    std::map<uint64_t, uint32_t> results;   // handler results of awaited controls
    std::set<win32::Guid> notifications;    // interface classes it hears

    // Only awaited sequences get a result recorded in results; device events are queued without
    // one.
    uint64_t enqueue(ServiceControl control, bool awaitResult)
    {
        uint64_t sequence = nextSequence++;
        queue.emplace_back(sequence, std::move(control));
        if (awaitResult)
            awaited.insert(sequence);
        return sequence;
    }
};

ServiceError::ServiceError(uint32_t code, std::optional<ServiceStatus> status)
    : std::runtime_error("service manager error " + std::to_string(code)), code(code), status(status)
{
}

// The socket path is made absolute because service programs run in the root folder.
ServiceManager::ServiceManager(Host& host, std::string socket, const HostOptions& options)
    : host(host), socketPath(std::filesystem::absolute(socket).string()), database(options.stateDir),
      startLimit(options.serviceStartLimit), environment(hostEnvironment(socketPath))
{
    // A loaded service gets its type from the file; the rest of its status starts from
    // ServiceStatus's defaults.
    for (ServiceConfig& config : database.load()) {
        Service s;
        s.status.type = config.type;
        s.config = std::move(config);
        services.emplace(serviceKey(s.config.name), std::move(s));
    }
    host.setInterfaceObserver(
        [this](const SnapshotEntry& changedInterface, bool arrived) { interfaceChanged(changedInterface, arrived); });
}

ServiceManager::~ServiceManager()
{
    // The observer is cleared first, so no interface change calls into the manager while it is
    // being torn down.
    host.setInterfaceObserver(nullptr);
    endProcesses();
}

// Called with lock held. done() is checked under it each time the thread wakes. Reaching the limit
// or being cancelled just returns, so each caller decides from the state what happened. With a
// limit of 30 s and 29.95 s waited, the last slice is 50 ms.
template <class Done>
void ServiceManager::waitFor(std::unique_lock<std::mutex>& lock, std::optional<std::chrono::milliseconds> limit,
                             const Cancelled& cancelled, Done done)
{
    const auto start = std::chrono::steady_clock::now();
    // Woken by every change; the slice bounds how late a cancelled client is noticed.
    constexpr std::chrono::milliseconds slice{100};
    while (!done()) {
        const auto waited = std::chrono::steady_clock::now() - start;
        if ((limit && waited >= *limit) || (cancelled && cancelled()))
            return;
        changed.wait_for(lock, limit ? std::min<std::chrono::steady_clock::duration>(*limit - waited, slice) : slice);
    }
}

// at() throws std::out_of_range for a key that is not present.
ServiceManager::Service& ServiceManager::service(const ServiceHandle& handle)
{
    // An open handle keeps its service in the database.
    return services.at(handle.key);
}

const ServiceManager::Service& ServiceManager::service(const ServiceHandle& handle) const
{
    return services.at(handle.key);
}

bool ServiceManager::running(const Service& s) const
{
    return s.instance && !s.instance->stopped && !s.instance->gone;
}

// The returned value serves as the manager handle's access mask; unprivileged callers may ask only
// for read rights.
uint32_t ServiceManager::openManager(uint32_t access, bool privileged) const
{
    if (!privileged && (access & ~managerReadRights) != 0)
        throw ServiceError(win32::errorAccessDenied);
    return access;
}

ServiceHandle ServiceManager::createService(const ServiceConfig& given, uint32_t managerAccess, uint32_t access)
{
    if ((managerAccess & managerCreateService) == 0)
        throw ServiceError(win32::errorAccessDenied);
    if (uint32_t error = checkServiceConfig(given))
        throw ServiceError(error);
    ServiceConfig config = given;
    // A service given no display name shows its name.
    if (config.displayName.empty())
        config.displayName = config.name;
    const std::string key = serviceKey(config.name);
    std::lock_guard lock(mutex);
    // A service marked for deletion still holds its name until removeIfDue erases it.
    if (auto existing = services.find(key); existing != services.end())
        throw ServiceError(existing->second.markedForDelete ? win32::errorServiceMarkedForDelete
                                                            : win32::errorServiceExists);
    Service& s = services[key];
    s.config = config;
    s.status.type = config.type;
    // The creator's returned handle counts as open.
    s.openHandles = 1;
    try {
        save("installing service '" + config.name + "'");
    } catch (...) {
        // If the file cannot take the new service, it is removed from memory too, so both stay in
        // step.
        services.erase(key);
        throw;
    }
    return {key, access};
}

ServiceHandle ServiceManager::openService(const std::string& name, uint32_t access, bool privileged)
{
    if (uint32_t error = checkServiceName(name))
        throw ServiceError(error);
    const std::string key = serviceKey(name);
    std::lock_guard lock(mutex);
    auto found = services.find(key);
    if (found == services.end())
        throw ServiceError(win32::errorServiceDoesNotExist);
    if (!privileged && (access & ~serviceReadRights) != 0)
        throw ServiceError(win32::errorAccessDenied);
    ++found->second.openHandles;
    return {key, access};
}

void ServiceManager::closeService(const ServiceHandle& handle)
{
    std::lock_guard lock(mutex);
    --service(handle).openHandles;
    removeIfDue(handle.key);
}

void ServiceManager::startService(const ServiceHandle& handle, const std::vector<std::string>& arguments,
                                  const Cancelled& cancelled)
{
    if ((handle.access & serviceStart) == 0)
        throw ServiceError(win32::errorAccessDenied);
    std::unique_lock lock(mutex);
    Service& s = service(handle);
    // Checked in this order, so a deleted and disabled service reports the deletion first.
    if (s.markedForDelete)
        throw ServiceError(win32::errorServiceMarkedForDelete);
    if (s.status.state != stateStopped)
        throw ServiceError(win32::errorServiceAlreadyRunning);
    if (s.config.startType == startDisabled)
        throw ServiceError(win32::errorServiceDisabled);
    // No starts are taken once shutdown has begun.
    if (closing)
        throw ServiceError(win32::errorServiceRequestTimeout);
    auto instance = std::make_shared<Instance>();
    instance->key = handle.key;
    instance->serviceName = s.config.name;
    instance->arguments = arguments;
    instance->startToken = randomKey();
    instance->statusKey = randomKey();
    // spawn can throw, so the instance and start-pending status are recorded only after it
    // succeeds; a failed start leaves the service stopped.
    spawn(s, instance);
    s.instance = instance;
    s.status = ServiceStatus{s.config.type, stateStartPending};
    changed.notify_all();

    // The reaper ends a program that does not connect in time, whoever waits here.
    waitFor(lock, std::nullopt, cancelled, [&] { return instance->connected || instance->gone; });
    if (instance->connected)
        return;
    // gone without the timeout flag means the process died by itself. A timeout or a cancelled
    // caller both report a request timeout.
    if (instance->gone && !instance->startTimedOut)
        throw ServiceError(win32::errorProcessAborted);
    throw ServiceError(win32::errorServiceRequestTimeout);
}

void ServiceManager::spawn(const Service& s, const std::shared_ptr<Instance>& instance)
{
    // Finished reapers are joined here, on each start. finished is set as a thread's last locked
    // step, so these joins wait only briefly.
    for (auto it = reapers.begin(); it != reapers.end();) {
        if (it->finished) {
            it->thread.join();
            it = reapers.erase(it);
        } else {
            ++it;
        }
    }
    // The environment carries the start's one-time token; the command line is empty.
    std::vector<std::string> variables = environment;
    variables.push_back("ORVEX_SERVICE_START=" + instance->startToken);
    // The reaper is listed before its thread starts because the thread keeps a reference to it;
    // list elements do not move.
    Reaper& reaper = reapers.emplace_back();
    std::promise<pid_t> started;
    std::future<pid_t> pid = started.get_future();
    try {
        reaper.thread = std::thread([this, &reaper, started = std::move(started), instance,
                                     variables = std::move(variables),
                                     program = programPath(s.config.binaryPath)]() mutable {
            std::vector<char*> envp;
            for (std::string& text : variables)
                envp.push_back(text.data());
            envp.push_back(nullptr);
            char* argv[] = {program.data(), nullptr};
            pid_t child = launch(program.c_str(), argv, envp.data());
            // A pidfd becomes readable when the child exits, which lets reap() wait for the exit
            // with a timeout. Without one, the child is killed and the errno is reported like an
            // exec failure.
            wire::UniqueFd watch(child > 0 ? ::pidfd_open(child, 0) : -1);
            if (child > 0 && !watch) {
                const int error = errno;
                ::kill(child, SIGKILL);
                ::waitpid(child, nullptr, 0);
                child = -error;
            }
            started.set_value(child);  // before any lock: the starter waits for this holding one
            if (child > 0)
                reap(child, watch.get(), instance);
            std::lock_guard lock(mutex);
            reaper.finished = true;
            changed.notify_all();
        });
    } catch (const std::system_error&) {
        reapers.pop_back();
        throw ServiceError(win32::errorNotEnoughMemory);
    }
    // The starter blocks here holding mutex; the thread fulfils the promise before taking any
    // lock, so this cannot deadlock.
    const pid_t child = pid.get();
    if (child < 0)
        throw ServiceError(spawnError(-child));
    // Recorded for endProcesses(), which kills programs still running at the end.
    reaper.pid = child;
}

void ServiceManager::reap(int pid, int watch, const std::shared_ptr<Instance>& instance)
{
    // The start limit runs from here, whether anyone waits for the start or not.
    const auto deadline = std::chrono::steady_clock::now() + startLimit;
    pollfd ended{watch, POLLIN, 0};
    int ready;
    do {
        // Rounds up so a remaining 0.4 ms waits 1 ms rather than reading as a timeout early. poll
        // returns 0 once the deadline passes.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        ready = left.count() > 0 ? ::poll(&ended, 1, static_cast<int>(left.count())) : 0;
    } while (ready < 0 && errno == EINTR);
    // On timeout a program that has connected keeps running, and waitpid below waits for it
    // without limit.
    if (ready == 0) {
        std::lock_guard lock(mutex);
        if (!instance->connected) {
            // Never connected: ended, as the platform's manager does.
            instance->startTimedOut = true;
            ::kill(pid, SIGKILL);
        }
    }
    int status;
    // Blocks until the process exits and collects it, so no zombie is left.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard lock(mutex);
    instanceEnded(*instance);
}

// Both the reaper and a disconnecting dispatcher call this; gone makes the second call do nothing.
void ServiceManager::instanceEnded(Instance& instance)
{
    if (instance.gone)
        return;
    instance.gone = true;
    changed.notify_all();
    auto found = services.find(instance.key);
    // A newer instance may already own the service, in which case only this one is marked gone.
    if (found == services.end() || found->second.instance.get() != &instance)
        return;
    Service& s = found->second;
    // An instance that reported STOPPED keeps the status it reported.
    if (!instance.stopped) {
        // Ended without saying so: the platform records that the process died.
        s.status = ServiceStatus{s.config.type, stateStopped};
        s.status.win32ExitCode = win32::errorProcessAborted;
    }
    s.instance.reset();
    removeIfDue(instance.key);
}

ServiceStatus ServiceManager::controlService(const ServiceHandle& handle, uint32_t control,
                                             const Cancelled& cancelled)
{
    // rightFor throws for invalid codes before the lock is taken.
    if ((handle.access & rightFor(control)) == 0)
        throw ServiceError(win32::errorAccessDenied);
    std::unique_lock lock(mutex);
    Service& s = service(handle);
    if (!running(s))
        throw ServiceError(win32::errorServiceNotActive, s.status);
    if (s.status.state == stateStartPending || s.status.state == stateStopPending)
        throw ServiceError(win32::errorServiceCannotAcceptCtrl, s.status);
    if (!accepts(s.status.controlsAccepted, control))
        throw ServiceError(win32::errorInvalidServiceControl, s.status);
    std::shared_ptr<Instance> instance = s.instance;
    // The control is awaited, so nextControl will record the handler's result under this sequence.
    const uint64_t sequence = instance->enqueue({control, 0, {}}, true);
    changed.notify_all();

    waitFor(lock, answerLimit, cancelled, [&] { return instance->results.count(sequence) || instance->gone; });
    // Once no longer awaited, a result that arrives later is not stored, so a timed-out control
    // leaves nothing behind.
    instance->awaited.erase(sequence);
    auto result = instance->results.find(sequence);
    if (result != instance->results.end()) {
        uint32_t code = result->second;
        instance->results.erase(result);
        if (code != 0)
            throw ServiceError(code, s.status);
        return s.status;
    }
    // Ended without a result: abnormal if the program died, a success returning the final status
    // if it reported STOPPED first.
    if (instance->gone && !instance->stopped)
        throw ServiceError(win32::errorProcessAborted, s.status);
    if (instance->gone)
        return s.status;
    throw ServiceError(win32::errorServiceRequestTimeout, s.status);
}

ServiceStatus ServiceManager::queryStatus(const ServiceHandle& handle) const
{
    if ((handle.access & serviceQueryStatus) == 0)
        throw ServiceError(win32::errorAccessDenied);
    std::lock_guard lock(mutex);
    return service(handle).status;
}

void ServiceManager::deleteService(const ServiceHandle& handle)
{
    if ((handle.access & serviceDelete) == 0)
        throw ServiceError(win32::errorAccessDenied);
    std::lock_guard lock(mutex);
    Service& s = service(handle);
    if (s.markedForDelete)
        throw ServiceError(win32::errorServiceMarkedForDelete);
    s.markedForDelete = true;
    try {
        save("deleting service '" + s.config.name + "'");
    } catch (...) {
        s.markedForDelete = false;  // a deletion the file does not hold is not made
        throw;
    }
    removeIfDue(handle.key);
}

// A service is erased only when marked for deletion, with no open handles and no running instance.
// Each of those three can end last, so each place that ends one calls this.
void ServiceManager::removeIfDue(const std::string& key)
{
    auto found = services.find(key);
    if (found != services.end() && found->second.markedForDelete && found->second.openHandles == 0 &&
        !running(found->second))
        services.erase(found);
}

// The file is rewritten whole from the entries in memory.
void ServiceManager::save(const std::string& change) const
{
    // A service marked for deletion is gone after a restart, as after a reboot.
    std::vector<ServiceConfig> kept;
    for (const auto& [key, s] : services)
        if (!s.markedForDelete)
            kept.push_back(s.config);
    try {
        database.save(kept);
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(change + " refused: " + e.what());
    }
}

// The start token is cleared on first use, so it admits only one dispatcher; an empty token never
// matches.
ServiceManager::Dispatch ServiceManager::connectDispatcher(const std::string& startToken)
{
    std::lock_guard lock(mutex);
    for (auto& [key, s] : services) {
        std::shared_ptr<Instance> instance = s.instance;
        if (startToken.empty() || !instance || instance->gone || instance->startToken != startToken)
            continue;
        instance->connected = true;
        instance->startToken.clear();
        changed.notify_all();
        return {instance, instance->serviceName, instance->arguments, instance->statusKey};
    }
    throw ServiceError(win32::errorFailedServiceControllerConnect);
}

std::optional<ServiceControl> ServiceManager::nextControl(Instance& instance, uint32_t previousResult,
                                                          const Cancelled& cancelled)
{
    std::unique_lock lock(mutex);
    // The previous control's result is stored only if its sender still awaits it, which after a
    // timeout it does not.
    if (instance.inHandler != 0) {
        if (instance.awaited.count(instance.inHandler))
            instance.results[instance.inHandler] = previousResult;
        instance.inHandler = 0;
        changed.notify_all();
    }
    waitFor(lock, std::nullopt, cancelled,
            [&] { return !instance.queue.empty() || instance.stopped || instance.gone; });
    // Also returns nothing when cancelled or when the instance has stopped or ended, which tells
    // the dispatcher to finish.
    if (instance.queue.empty() || instance.stopped || instance.gone)
        return std::nullopt;
    auto [sequence, control] = std::move(instance.queue.front());
    instance.queue.pop_front();
    // Keeps queuedEvents counting only the device events still queued.
    if (control.control == controlDeviceEvent)
        --instance.queuedEvents;
    instance.inHandler = sequence;
    return control;
}

void ServiceManager::dispatcherGone(Instance& instance)
{
    std::lock_guard lock(mutex);
    instanceEnded(instance);
}

// A status connection is tied to a running instance whose dispatcher has connected, found by its
// status key.
std::shared_ptr<ServiceManager::Instance> ServiceManager::openStatus(const std::string& statusKey)
{
    std::lock_guard lock(mutex);
    for (auto& [key, s] : services)
        if (running(s) && s.instance->connected && s.instance->statusKey == statusKey)
            return s.instance;
    throw ServiceError(win32::errorInvalidHandle);
}

void ServiceManager::setStatus(Instance& instance, const ServiceStatus& status)
{
    std::lock_guard lock(mutex);
    if (instance.gone || instance.stopped)
        throw ServiceError(win32::errorInvalidHandle);
    // States outside stopped (1) to paused (7) are refused.
    if (status.state < stateStopped || status.state > statePaused)
        throw ServiceError(win32::errorInvalidData);
    Service& s = services.at(instance.key);  // a running instance keeps its service
    s.status = status;
    // After STOPPED, running() is false, so removeIfDue may now erase a service marked for
    // deletion.
    if (status.state == stateStopped) {
        instance.stopped = true;
        // Controls still queued never reach the handler: their senders hear that it stopped.
        for (const auto& [sequence, control] : instance.queue)
            if (instance.awaited.count(sequence))
                instance.results[sequence] = win32::errorServiceNotActive;
        instance.queue.clear();
        instance.queuedEvents = 0;
        removeIfDue(instance.key);
    }
    changed.notify_all();
}

void ServiceManager::notifyInterfaces(Instance& instance, const win32::Guid& interfaceClass)
{
    std::lock_guard lock(mutex);
    if (instance.gone || instance.stopped)
        throw ServiceError(win32::errorInvalidHandle);
    instance.notifications.insert(interfaceClass);
}

void ServiceManager::interfaceChanged(const SnapshotEntry& changedInterface, bool arrived)
{
    // The event record is the 16 bytes of the interface class followed by the path as a wire
    // string; it is built before the lock is taken.
    std::string record(reinterpret_cast<const char*>(changedInterface.interfaceClass.data()), 16);
    record += wire::Writer().str(changedInterface.path).bytes;
    std::lock_guard lock(mutex);
    for (auto& [key, s] : services)
        if (running(s) && s.instance->notifications.count(changedInterface.interfaceClass))
            enqueueEvent(*s.instance, {controlDeviceEvent, arrived ? deviceArrival : deviceRemoveComplete, record});
    changed.notify_all();
}

// When queuedEvents has reached maxQueuedEvents, the oldest queued device event is dropped before
// the new one is added, so the queue stays at that count. Other controls in the queue are left
// alone.
void ServiceManager::enqueueEvent(Instance& instance, ServiceControl event)
{
    // A service that does not take its events holds only the latest ones: those nearest to the
    // machine as it is now.
    if (instance.queuedEvents == maxQueuedEvents) {
        instance.queue.erase(std::find_if(instance.queue.begin(), instance.queue.end(), [](const auto& queued) {
            return queued.second.control == controlDeviceEvent;
        }));
        --instance.queuedEvents;
    }
    instance.enqueue(std::move(event), false);
    ++instance.queuedEvents;
}

void ServiceManager::shutdown()
{
    std::unique_lock lock(mutex);
    if (closing)
        return;
    // closing is set once; it also makes startService refuse new starts.
    closing = true;
    std::vector<std::pair<std::shared_ptr<Instance>, uint64_t>> told;
    for (auto& [key, s] : services)
        if (running(s) && (s.status.controlsAccepted & acceptShutdown))
            told.emplace_back(s.instance, s.instance->enqueue({controlShutdown, 0, {}}, true));
    changed.notify_all();
    // A service that stopped is waited for until its dispatcher has taken its last answer and gone,
    // so that its connection is not cut under that answer.
    waitFor(lock, shutdownLimit, nullptr, [&] {
        // A told instance is done when it has gone, or when it has answered the shutdown without
        // reporting STOPPED. One that stopped counts as done only once it has gone.
        for (const auto& [instance, sequence] : told)
            if (!instance->gone && (instance->stopped || !instance->results.count(sequence)))
                return false;
        return true;
    });
    // The senders stop waiting here, so any result that arrives later is not stored.
    for (const auto& [instance, sequence] : told) {
        instance->awaited.erase(sequence);
        instance->results.erase(sequence);
    }
}

// Waits up to shutdownLimit for the reapers, kills the programs still running, then joins the
// reaper threads outside the lock, since each takes mutex as it ends.
void ServiceManager::endProcesses()
{
    std::list<Reaper> ending;
    {
        std::unique_lock lock(mutex);
        closing = true;
        waitFor(lock, shutdownLimit, nullptr, [&] {
            for (const Reaper& reaper : reapers)
                if (!reaper.finished)
                    return false;
            return true;
        });
        // A reaper whose pid is not yet positive has no program to kill.
        for (const Reaper& reaper : reapers)
            if (!reaper.finished && reaper.pid > 0)
                ::kill(reaper.pid, SIGKILL);
        ending.splice(ending.end(), reapers);
    }
    for (Reaper& reaper : ending)
        reaper.thread.join();
}

std::string ServiceManager::control(const std::string& commandLine, bool privileged, const Cancelled& cancelled)
{
    std::istringstream in(commandLine);
    std::string command, controlName;
    in >> command;
    if (command == "services") {
        std::string extra;
        if (in >> extra)
            throw std::invalid_argument("services: usage: services");
        std::lock_guard lock(mutex);
        std::string text;
        for (const auto& [key, s] : services)
            text += std::string(stateNames[s.status.state - 1]) + " " + s.config.name +
                    (s.markedForDelete ? " (marked for deletion)" : "") + "\n";
        return text;
    }
    // "service CONTROL NAME": the name is the rest of the line, blanks and all.
    in >> controlName;
    std::string name;
    // std::ws skips the blanks before the name, so the name may itself contain blanks.
    std::getline(in >> std::ws, name);
    const std::map<std::string, uint32_t> controls = {
        {"stop", controlStop}, {"pause", controlPause}, {"continue", controlContinue}, {"interrogate", controlInterrogate}};
    auto code = controls.find(controlName);
    if (code == controls.end() || name.empty())
        throw std::invalid_argument("service: usage: service stop|pause|continue|interrogate NAME");
    try {
        // Unprivileged callers open with read rights only, so "service stop" fails with access
        // denied while "service interrogate" works.
        ServiceHandle handle = openService(name, privileged ? serviceAllAccess : serviceReadRights, privileged);
        // Closes the handle on every exit from this block, including a throw from controlService.
        struct Closer {
            ServiceManager& manager;
            const ServiceHandle& handle;
            ~Closer() { manager.closeService(handle); }
        } closer{*this, handle};
        ServiceStatus status = controlService(handle, code->second, cancelled);
        return std::string(stateNames[status.state - 1]) + "\n";
    } catch (const ServiceError& e) {
        // Manager errors become std::invalid_argument carrying the Win32 code; other exceptions
        // pass through unchanged.
        throw std::invalid_argument("service: " + controlName + " '" + name + "' failed with Win32 error " +
                                    std::to_string(e.code));
    }
}

}  // namespace simhost

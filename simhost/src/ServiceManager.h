// The simulated machine's service control manager: the installed services (kept in the state
// folder), the processes it starts for them, and the controls queued for each one's handler.
// Waits that a client's call causes end when that client goes away (`cancelled`) or the host stops.
#pragma once

#include "Host.h"
#include "ServiceDatabase.h"

#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace simhost {

// SERVICE_STATUS, its fields in the platform's order.
struct ServiceStatus {
    uint32_t type = 0;
    uint32_t state = 1;  // SERVICE_STOPPED
    uint32_t controlsAccepted = 0;
    uint32_t win32ExitCode = 0;
    uint32_t specificExitCode = 0;
    uint32_t checkPoint = 0;
    uint32_t waitHint = 0;
};

// A refused request: its Win32 error, and the service's status where the platform reports it too.
class ServiceError : public std::runtime_error {
public:
    explicit ServiceError(uint32_t code, std::optional<ServiceStatus> status = std::nullopt);
    uint32_t code;
    std::optional<ServiceStatus> status;
};

// One opened service as a client holds it.
struct ServiceHandle {
    std::string key;  // serviceKey of its name
    uint32_t access = 0;
};

struct ServiceControl {
    uint32_t control = 0;
    uint32_t eventType = 0;
    std::string eventData;  // device events: guid[16] class, str path (wire layout)
};

using Cancelled = std::function<bool()>;

class ServiceManager {
public:
    struct Instance;  // one run of a service's program

    // Device events that wait for one service's handler at most; beyond, the oldest goes.
    static constexpr std::size_t maxQueuedEvents = 4096;

    // Loads the database of the options' state folder (an empty folder keeps nothing); throws
    // std::invalid_argument naming the file, line and fault of a corrupt one. From then on it hears
    // the host's device tree. socketPath is where the started programs find the host. The host's
    // environment, which every service program gets, is taken here once.
    ServiceManager(Host& host, std::string socketPath, const HostOptions& options);
    ~ServiceManager();
    ServiceManager(const ServiceManager&) = delete;
    ServiceManager& operator=(const ServiceManager&) = delete;

    // Rights: a privileged peer (root or the host's own user) gets what it asks for; anybody else
    // only rights that read, and ERROR_ACCESS_DENIED for more. Every call throws ServiceError.
    uint32_t openManager(uint32_t access, bool privileged) const;
    ServiceHandle createService(const ServiceConfig& config, uint32_t managerAccess, uint32_t access);
    ServiceHandle openService(const std::string& name, uint32_t access, bool privileged);
    void closeService(const ServiceHandle& handle);
    // Returns once the started program's dispatcher has connected. A program that has not
    // connected within the start limit is ended, whether the caller still waits or not.
    void startService(const ServiceHandle& handle, const std::vector<std::string>& arguments,
                      const Cancelled& cancelled);
    // Returns once the handler has returned (the status it left).
    ServiceStatus controlService(const ServiceHandle& handle, uint32_t control, const Cancelled& cancelled);
    ServiceStatus queryStatus(const ServiceHandle& handle) const;
    void deleteService(const ServiceHandle& handle);

    // The service program's side: its dispatcher, then its status connection.
    struct Dispatch {
        std::shared_ptr<Instance> instance;
        std::string serviceName;
        std::vector<std::string> arguments;
        std::string statusKey;
    };
    Dispatch connectDispatcher(const std::string& startToken);
    // Reports the handler's result for the control handed out before (if any) and waits for the
    // next one; nothing once the service has stopped.
    std::optional<ServiceControl> nextControl(Instance& instance, uint32_t previousResult,
                                              const Cancelled& cancelled);
    // The dispatcher's connection ended: a service that had not stopped is STOPPED now.
    void dispatcherGone(Instance& instance);
    std::shared_ptr<Instance> openStatus(const std::string& statusKey);
    void setStatus(Instance& instance, const ServiceStatus& status);
    void notifyInterfaces(Instance& instance, const win32::Guid& interfaceClass);

    // The host stops: SHUTDOWN to every running service that accepts it, waiting a while for each
    // handler and, for a service that stopped, for its dispatcher to take its last answer and go;
    // from then on nothing starts.
    void shutdown();
    // Once every connection has ended: waits a while for the service processes, then kills those left.
    void endProcesses();

    // Commands of the control session: "services" and "service stop|pause|continue|interrogate NAME".
    // Throws std::invalid_argument with a message naming the fault.
    std::string control(const std::string& commandLine, bool privileged, const Cancelled& cancelled);

private:
    struct Service {
        ServiceConfig config;
        bool markedForDelete = false;
        unsigned openHandles = 0;
        ServiceStatus status;
        std::shared_ptr<Instance> instance;  // the latest run, while its process lives
    };
    // Starts a service's program and waits for it: the thread that starts it outlives it, so the
    // program dies with it when the host is killed.
    struct Reaper {
        int pid = -1;
        std::thread thread;
        bool finished = false;
    };

    Service& service(const ServiceHandle& handle);
    const Service& service(const ServiceHandle& handle) const;
    bool running(const Service& s) const;
    // Starts the instance's program on a new reaper; throws ServiceError when it cannot run.
    void spawn(const Service& s, const std::shared_ptr<Instance>& instance);
    // Waits for the program (its pidfd `watch`) to end, ending it at the start limit if it has not
    // connected by then.
    void reap(int pid, int watch, const std::shared_ptr<Instance>& instance);
    void enqueueEvent(Instance& instance, ServiceControl event);
    void instanceEnded(Instance& instance);
    void removeIfDue(const std::string& key);
    // Throws std::runtime_error naming the change, the file and the reason when it cannot be saved.
    void save(const std::string& change) const;
    void interfaceChanged(const SnapshotEntry& changedInterface, bool arrived);
    // Waits on `changed` until done() holds, the limit (if any) has passed or cancelled() holds.
    template <class Done>
    void waitFor(std::unique_lock<std::mutex>& lock, std::optional<std::chrono::milliseconds> limit,
                 const Cancelled& cancelled, Done done);

    Host& host;
    const std::string socketPath;
    const ServiceDatabase database;
    const std::chrono::milliseconds startLimit;
    const std::vector<std::string> environment;  // of the host, pointed at it

    // Guards everything below. The host reports its tree's changes with its own lock held, so this
    // one never calls into the host while held.
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, Service> services;  // by serviceKey
    std::list<Reaper> reapers;
    bool closing = false;
};

}  // namespace simhost

// The simulated machine: the boards attached to it in attach order, who holds each one, the faults
// to inject, and the control commands that change all this.
#pragma once

#include "Board.h"
#include "Faults.h"
#include "StateStore.h"
#include "UnconfiguredBoard.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace simhost {

struct HostOptions {
    std::vector<std::string> boards;  // board settings attached at start, in order ("" = default board)
    uint32_t eraseMs = 2;             // time of one sector erase of the flash loader
    uint64_t linkRate = 0;            // bytes per second over the bulk pipes, 0 = no cap
    std::string stateDir;             // empty: boards forget everything when they go
    // The host's log (kept files it refused, saves that failed), called from any of the host's
    // threads; empty: standard error.
    std::function<void(const std::string&)> log;
    // How long a started service program has to connect its dispatcher (the platform's 30 s).
    std::chrono::milliseconds serviceStartLimit{30000};
};

// Adds a config file's settings to options (its boards after those already there). Lines:
// "board BOARD", "erase-ms N", "link-rate N", "state-dir PATH", '#' comments, blank lines.
// Throws std::invalid_argument "FILE:LINE: message".
void loadConfigFile(const std::string& path, HostOptions& options);

// One device interface of an attached board, as the device tree lists it and ClassDevs saw it.
struct SnapshotEntry {
    win32::Guid interfaceClass;
    std::string serial;
    std::string path;
    std::string instanceId;
    std::map<uint32_t, RegValue> properties;
};

class Host {
public:
    // Throws std::invalid_argument for a bad board settings.
    explicit Host(const HostOptions& options);
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // Runs one control command line (all but "stop", which belongs to the server); throws
    // std::invalid_argument with a message naming the fault.
    std::string control(const std::string& commandLine);

    // The present interfaces of one interface class, in attach order.
    std::vector<SnapshotEntry> snapshot(const win32::Guid& interfaceClass = win32::boardInterfaceGuid) const;
    // Every present interface of every board: a configured board is on the board class; a board
    // that needs firmware on the USB device class and, if it has one, the HID class.
    std::vector<SnapshotEntry> interfaces() const;
    // Called for each interface that arrives (true) or leaves (false), in the order of the tree's
    // changes, outside the host's lock but before the next change. So it must not change the tree
    // itself, nor wait for a client that might (a service that loads firmware on an arrival): it
    // queues the event and returns.
    void setInterfaceObserver(std::function<void(const SnapshotEntry&, bool arrived)> observer);

    // The attached board with that path, or null.
    std::shared_ptr<Board> find(const std::string& path) const;
    // Claims the board for a connection; error is set to the Win32 error when that fails.
    std::shared_ptr<Board> claim(const std::string& path, uint64_t connection, uint32_t& error);
    // Releases whatever the connection claimed, "set release-ms" after it ended.
    void release(uint64_t connection);

    // The older device API's view: every board, configured or not, by the path of its first
    // interface.
    struct DeviceApiEntry {
        std::string path;
        std::string name;
        bool needsFirmware;
        uint32_t deviceType;
        uint16_t vid;
        uint16_t pid;
    };
    std::vector<DeviceApiEntry> deviceApiList() const;
    // Claims any board by any of its interface paths; returns the Win32 error (0 on success).
    uint32_t claimAny(const std::string& path, uint64_t connection);
    // Hands a firmware image file to the board that the connection claimed by path. On success
    // the board leaves and comes back configured, free. Returns ERROR_DEVICE_NOT_CONNECTED when the
    // board is no longer the one claimed; throws FirmwareRefused (the board stays as it was).
    uint32_t loadFirmware(const std::string& path, uint64_t connection, uint32_t deviceType,
                          const std::string& file);
    // Takes the board off the machine (no-op when it is already gone).
    void unplug(const std::string& serial);

    FaultTable& faults() { return faultTable; }
    uint64_t linkRate() const { return rate.load(); }
    uint64_t newConnectionId() { return ++connectionCounter; }
    // A line in the host's log (standard error unless the options name another).
    void log(const std::string& line) const { logSink(line); }
    // Puts what the state folder keeps of every attached board on the disk. A board whose files
    // fail is logged and the others are still saved.
    void saveState() noexcept;

private:
    struct Slot {
        std::shared_ptr<Board> board;                    // null while the controller needs firmware
        std::shared_ptr<UnconfiguredBoard> unconfigured;  // set while it does
        std::vector<SnapshotEntry> interfaces;
        uint32_t deviceType = 0;
        uint64_t claimedBy = 0;  // connection id, 0 = free
        bool held = false;       // held by a program outside the simulation

        const std::string& serial() const { return interfaces.front().serial; }
        bool hasPath(const std::string& lowerCasePath) const;
    };
    using InterfaceEvents = std::vector<std::pair<SnapshotEntry, bool>>;

    Slot* slotByPath(const std::string& path);
    static uint32_t claimSlot(Slot* s, uint64_t connection);
    // What the state folder kept of a board.
    struct KeptState {
        std::optional<InfoMemory> info;
        std::optional<PagedMemory> flash;
    };
    KeptState loadKept(const std::string& serial) const;
    Slot makeSlot(const BoardSettings& settings, const std::string& serial, uint32_t ordinal, KeptState kept);
    void notify(const InterfaceEvents& events) const;
    std::string attach(const std::string& settingsText);
    void detach(const std::string& serial);
    std::string list() const;
    void set(const std::vector<std::string>& words);
    Slot& slot(const std::string& command, const std::string& serial);

    std::function<void(const std::string&)> logSink;
    std::optional<StateStore> store;
    FaultTable faultTable;
    std::atomic<uint64_t> rate;
    // How long a connection that ends keeps its boards held ("set release-ms=N"), bounded so that
    // a stopping host still ends soon.
    static constexpr int64_t maxReleaseMs = 10000;
    std::atomic<uint32_t> releaseMs{0};
    std::atomic<uint64_t> connectionCounter{0};

    // Held across a change of the device tree and its notification, so that the observer sees the
    // changes in order; guards interfaceObserver; taken before mutex.
    mutable std::mutex treeChangeMutex;
    std::function<void(const SnapshotEntry&, bool)> interfaceObserver;

    mutable std::mutex mutex;  // guards boardSlots, attachCount, eraseMs; taken before any board's lock
    std::vector<Slot> boardSlots;
    uint32_t attachCount = 0;
    uint32_t eraseMs;
};

}  // namespace simhost

// The simulated machine: the boards attached to it in attach order, who holds each one, the faults
// to inject, and the control commands that change all this.
#pragma once

#include "Board.h"
#include "Faults.h"
#include "StateStore.h"

#include <atomic>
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
};

// Adds a config file's settings to options (its boards after those already there). Lines:
// "board BOARD", "erase-ms N", "link-rate N", "state-dir PATH", '#' comments, blank lines.
// Throws std::invalid_argument "FILE:LINE: message".
void loadConfigFile(const std::string& path, HostOptions& options);

// One device interface as ClassDevs saw it.
struct SnapshotEntry {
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

    std::vector<SnapshotEntry> snapshot() const;
    // The attached board with that path, or null.
    std::shared_ptr<Board> find(const std::string& path) const;
    // Claims the board for a connection; error is set to the Win32 error when that fails.
    std::shared_ptr<Board> claim(const std::string& path, uint64_t connection, uint32_t& error);
    void release(const Board& board, uint64_t connection);
    // Takes the board off the machine (no-op when it is already gone).
    void unplug(const std::string& serial);

    // Hears every arrival and removal of a device interface, in the order the tree changes (every
    // change goes through attach and detach). Called under the host's lock: it must not call back.
    using InterfaceObserver = std::function<void(bool arrived, const DeviceInterface& changed)>;
    void setInterfaceObserver(InterfaceObserver observer);

    FaultTable& faults() { return faultTable; }
    uint64_t linkRate() const { return rate.load(); }
    uint64_t newConnectionId() { return ++connectionCounter; }
    // Saves what the state folder keeps of every attached board.
    void saveState();

private:
    struct Slot {
        std::shared_ptr<Board> board;
        uint64_t claimedBy = 0;  // connection id, 0 = free
        bool held = false;       // held by a program outside the simulation
    };

    std::string attach(const std::string& settingsText);
    void detach(const std::string& serial);
    std::string list() const;
    void set(const std::vector<std::string>& words);
    Slot& slot(const std::string& command, const std::string& serial);
    void saveFlash(const Board& board) const;

    std::optional<StateStore> store;
    FaultTable faultTable;
    std::atomic<uint64_t> rate;
    std::atomic<uint64_t> connectionCounter{0};

    void announce(const Board& board, bool arrived) const;

    mutable std::mutex mutex;  // guards boardSlots, attachCount, eraseMs, interfaceObserver; taken
                               // before any board's lock and before the observer's own locks
    std::vector<Slot> boardSlots;
    InterfaceObserver interfaceObserver;
    uint32_t attachCount = 0;
    uint32_t eraseMs;
};

}  // namespace simhost

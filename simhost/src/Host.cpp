/*
 * Simulates a machine with boards attached to it, and reads the config file that sets up its start
 * options. Host keeps one Slot per attached board in boardSlots, guarded by mutex. A board that
 * needs firmware is an UnconfiguredBoard with boot interfaces until loadFirmware replaces its slot
 * with a configured Board. Every change to the device tree holds treeChangeMutex first, then
 * mutex; interface events are collected under mutex and handed to the observer after mutex is
 * released. Connections claim slots by device path and release them later. When a state folder is
 * set, it supplies kept info and flash memory at slot creation, and saveState writes flash back.
 */
#include "Host.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace simhost {

namespace {

// Splits on any whitespace. A blank line gives an empty vector, which control rejects.
std::vector<std::string> words(const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> result;
    for (std::string word; in >> word;)
        result.push_back(word);
    return result;
}

std::string lowerCase(std::string text)
{
    // The cast through unsigned char keeps bytes above 127 from reaching tolower as negative
    // values.
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Always takes two numbers so that one helper serves every pattern. Patterns with a single
// conversion ignore b, and callers pass 0. Output longer than 63 characters is cut off.
std::string format(const char* pattern, unsigned a, unsigned b)
{
    char buffer[64];
    std::snprintf(buffer, sizeof(buffer), pattern, a, b);
    return buffer;
}

RegValue sz(const std::string& text)
{
    // String registry values carry their terminating NUL in the bytes: "abc" is stored as 4 bytes.
    return {win32::regSz, text + '\0'};
}

// Default texts unless the settings names its own; an empty text leaves the property out.
void setProperty(std::map<uint32_t, RegValue>& properties, uint32_t property,
                 const std::optional<std::string>& given, RegValue fallback)
{
    // Absent setting: the default is stored. Empty: nothing is stored. Only a string-typed
    // property takes the given text itself.
    if (!given)
        properties[property] = std::move(fallback);
    else if (!given->empty())
        properties[property] = {fallback.type, fallback.type == win32::regSz ? *given + '\0' : ""};
}

BoardIdentity makeIdentity(const BoardSettings& settings, const std::string& serial, uint32_t ordinal)
{
    // Hex in the device path is lower case and in the instance id upper case. For vid 0x1234 and
    // pid 0xabcd, that gives "vid_1234&pid_abcd" and "USB\VID_1234&PID_ABCD".
    BoardIdentity id;
    id.vid = settings.vid;
    id.pid = settings.pid;
    id.serial = serial;
    id.path = format("\\\\?\\usb#vid_%04x&pid_%04x#", settings.vid, settings.pid) + serial +
              "#{3b9fb65e-45c1-4431-8971-a8b652c4b818}";
    std::string vidPid = format("USB\\VID_%04X&PID_%04X", settings.vid, settings.pid);
    id.instanceId = vidPid + "\\" + serial;
    // The multi-string holds the revision id, then the plain id, and ends with an extra NUL:
    // "USB\VID_1234&PID_ABCD&REV_0001\0USB\VID_1234&PID_ABCD\0\0". A given hardwareId replaces
    // only the first id. An empty one leaves the property out.
    std::string secondHwid = vidPid + '\0';
    RegValue hwid{win32::regMultiSz, vidPid + "&REV_0001" + '\0' + secondHwid + '\0'};
    if (settings.hardwareId && !settings.hardwareId->empty())
        id.properties[win32::spdrpHardwareId] = {win32::regMultiSz, *settings.hardwareId + '\0' + secondHwid + '\0'};
    else if (!settings.hardwareId)
        id.properties[win32::spdrpHardwareId] = hwid;
    setProperty(id.properties, win32::spdrpFriendlyName, settings.friendlyName, sz("Orvex FPGA Board"));
    setProperty(id.properties, win32::spdrpDeviceDesc, settings.description, sz("Orvex USB FPGA Board"));
    // The attach ordinal keeps these keys distinct per board. Ordinal 3 gives a driver key ending
    // "\0003" and "Port_#0003.Hub_#0002".
    setProperty(id.properties, win32::spdrpDriver, settings.driver,
                sz(format("{88bae032-5a81-49f0-bc3d-a4ff138216d6}\\%04u", ordinal, 0)));
    setProperty(id.properties, win32::spdrpLocationInformation, settings.location,
                sz(format("Port_#%04u.Hub_#0002", ordinal, 0)));
    id.pipes = settings.pipes;
    id.maxTransfer = settings.maxTransfer;
    id.packetSize = settings.packetSize;
    id.fwMajor = settings.fwMajor;
    id.fwMinor = settings.fwMinor;
    return id;
}

// A controller without firmware shows only its boot ids: on the USB device class and, with a HID
// interface, on the HID class; each interface with the properties the device manager gives it.
std::vector<SnapshotEntry> bootInterfaces(const BoardSettings& settings, const std::string& serial)
{
    // Uses the boot vid/pid, not the configured ones, because that is what the controller reports
    // before firmware.
    const std::string ids = format("VID_%04X&PID_%04X", settings.bootVid, settings.bootPid);
    const std::string pathIds = format("vid_%04x&pid_%04x", settings.bootVid, settings.bootPid);
    std::map<uint32_t, RegValue> properties{{win32::spdrpDeviceDesc, sz("Orvex USB Boot Device")}};
    std::vector<SnapshotEntry> interfaces;
    // Both entries are built from the same map copy. The HID entry overwrites only the hardware id
    // and keeps the device description.
    properties[win32::spdrpHardwareId] = {win32::regMultiSz, "USB\\" + ids + "&REV_0000" + '\0' + "USB\\" + ids + '\0' + '\0'};
    interfaces.push_back({win32::usbDeviceInterfaceGuid, serial,
                          "\\\\?\\usb#" + pathIds + "#" + serial + "#{a5dcbf10-6530-11d2-901f-00c04fb951ed}",
                          "USB\\" + ids + "\\" + serial, properties});
    if (settings.hid) {
        properties[win32::spdrpHardwareId] = {win32::regMultiSz, "HID\\" + ids + '\0' + '\0'};
        interfaces.push_back({win32::hidInterfaceGuid, serial,
                              "\\\\?\\hid#" + pathIds + "#" + serial + "#{4d1e55b2-f16f-11cf-88cb-001111000030}",
                              "HID\\" + ids + "\\" + serial, properties});
    }
    return interfaces;
}

// Accepts only what parseNumber takes within max. Anything else becomes an invalid_argument naming
// the key and the text.
int64_t numberSetting(const std::string& key, const std::string& value, int64_t max)
{
    int64_t n;
    if (!parseNumber(value, 0, max, n))
        throw std::invalid_argument("bad number for " + key + ": '" + value + "'");
    return n;
}

}  // namespace

void loadConfigFile(const std::string& path, HostOptions& options)
{
    // Checked first so that a folder gets a clear message. A failing status check is treated as
    // "not a folder".
    if (std::error_code ignored; std::filesystem::is_directory(path, ignored))
        throw std::invalid_argument(path + ": is a folder, not a config file");
    std::optional<std::string> text;
    try {
        text = readFile(path);  // never stalls on a FIFO
    } catch (const std::runtime_error& e) {
        // Read errors are converted so that callers catch a single exception type for every config
        // problem.
        throw std::invalid_argument(e.what());
    }
    if (!text)
        throw std::invalid_argument("cannot open " + path + ": " + std::strerror(ENOENT));
    std::istringstream in(*text);
    // Settings go into a copy, and options is replaced only after the last line parses, so a bad
    // file leaves options untouched.
    HostOptions result = options;
    std::string line;
    // Every line is counted, including blanks and comments, so reported numbers match the file.
    for (int number = 1; std::getline(in, line); ++number) {
        try {
            std::size_t start = line.find_first_not_of(" \t\r");
            if (start == std::string::npos || line[start] == '#')
                continue;
            // Trimming '\r' lets files with CRLF endings parse. In "erase-ms   5", key is
            // "erase-ms" and value is "5". The content ends in a non-blank, so the value search
            // always finds one.
            std::size_t end = line.find_last_not_of(" \t\r");
            std::string content = line.substr(start, end - start + 1);
            std::size_t blank = content.find_first_of(" \t");
            std::string key = content.substr(0, blank);
            std::string value = blank == std::string::npos ? "" : content.substr(content.find_first_not_of(" \t", blank));
            if (key == "board") {
                // The board text is validated now so the error carries file and line, but it is
                // stored as text and parsed again when attached.
                parseBoardSettings(value);
                result.boards.push_back(value);
            } else if (key == "erase-ms") {
                result.eraseMs = static_cast<uint32_t>(numberSetting(key, value, 0xFFFFFFFF));
            } else if (key == "link-rate") {
                result.linkRate = static_cast<uint64_t>(numberSetting(key, value, INT64_MAX));
            } else if (key == "state-dir") {
                // An empty folder would mean "no state kept", so it is refused rather than
                // silently switching persistence off.
                if (value.empty())
                    throw std::invalid_argument("state-dir needs a folder");
                result.stateDir = value;
            } else {
                throw std::invalid_argument("unknown setting '" + key + "'");
            }
        } catch (const std::invalid_argument& e) {
            throw std::invalid_argument(path + ":" + std::to_string(number) + ": " + e.what());
        }
    }
    options = std::move(result);
}

// Without a given log, lines go to standard error prefixed "simhost: ".
Host::Host(const HostOptions& options)
    : logSink(options.log ? options.log : [](const std::string& line) { std::fprintf(stderr, "simhost: %s\n", line.c_str()); }),
      rate(options.linkRate), eraseMs(options.eraseMs)
{
    // The store must exist before the boards attach, so that loadKept can find their kept files.
    if (!options.stateDir.empty())
        store.emplace(options.stateDir, logSink);
    for (const std::string& settings : options.boards) {
        try {
            // Boards attach in the options' order, which sets their ordinals 1, 2, 3….
            attach(settings);
        } catch (const std::invalid_argument& e) {
            throw std::invalid_argument("board '" + settings + "': " + e.what());
        }
    }
}

Host::~Host()
{
    // Flash of every configured board is written out when the host goes.
    saveState();
}

std::string Host::control(const std::string& commandLine)
{
    std::vector<std::string> w = words(commandLine);
    if (w.empty())
        throw std::invalid_argument("empty command");
    const std::string& command = w[0];
    // Checks the exact word count, command included.
    auto expect = [&](std::size_t count, const char* usage) {
        if (w.size() != count)
            throw std::invalid_argument(command + ": usage: " + usage);
    };
    if (command == "ping") {
        expect(1, "ping");
        return "";  // only shows that the host answers
    }
    if (command == "list") {
        expect(1, "list");
        return list();
    }
    if (command == "attach") {
        // One or two words: a bare "attach" passes "", the default board. Returns the serial given
        // or generated.
        if (w.size() > 2)
            throw std::invalid_argument("attach: usage: attach BOARD");
        try {
            return attach(w.size() == 2 ? w[1] : "");
        } catch (const std::invalid_argument& e) {
            throw std::invalid_argument(std::string("attach: ") + e.what());
        }
    }
    if (command == "detach") {
        expect(2, "detach SERIAL");
        detach(w[1]);
        return "";
    }
    if (command == "hold") {
        expect(3, "hold SERIAL on|off");
        if (w[2] != "on" && w[2] != "off")
            throw std::invalid_argument("hold: expected on or off, not '" + w[2] + "'");
        // Held slots are refused by claimSlot, but a claim already made stays.
        std::lock_guard lock(mutex);
        slot(command, w[1]).held = w[2] == "on";
        return "";
    }
    if (command == "signal") {
        expect(4, "signal SERIAL initb|done low|normal");
        if (w[2] != "initb" && w[2] != "done")
            throw std::invalid_argument("signal: unknown signal '" + w[2] + "'");
        if (w[3] != "low" && w[3] != "normal")
            throw std::invalid_argument("signal: expected low or normal, not '" + w[3] + "'");
        std::lock_guard lock(mutex);
        Slot& s = slot(command, w[1]);
        // A board still waiting for firmware has no Board object to take signals.
        if (!s.board)
            throw std::invalid_argument("signal: board '" + w[1] + "' has no firmware");
        s.board->setSignalLow(w[2] == "initb", w[3] == "low");
        return "";
    }
    if (command == "fault") {
        // No count check here: FaultTable::add receives every word after the command.
        faultTable.add(std::vector<std::string>(w.begin() + 1, w.end()));
        return "";
    }
    if (command == "clear-faults") {
        expect(1, "clear-faults");
        faultTable.clear();
        return "";
    }
    if (command == "set") {
        set(w);
        return "";
    }
    throw std::invalid_argument("unknown command '" + command + "'");
}

// Callers hold mutex. The reference points into boardSlots and is invalid once the vector changes.
// Matching is exact, case included.
Host::Slot& Host::slot(const std::string& command, const std::string& serial)
{
    for (Slot& s : boardSlots)
        if (s.serial() == serial)
            return s;
    throw std::invalid_argument(command + ": no board '" + serial + "'");
}

Host::KeptState Host::loadKept(const std::string& serial) const
{
    // Without a state folder both parts stay empty and the board starts fresh.
    KeptState kept;
    if (store) {
        kept.info = store->loadInfo(serial);
        kept.flash = store->loadFlash(serial);
    }
    return kept;
}

Host::Slot Host::makeSlot(const BoardSettings& settings, const std::string& serial, uint32_t ordinal,
                          KeptState kept)
{
    Slot slot;
    slot.deviceType = settings.deviceType;
    // A board waiting for firmware ignores kept state. loadFirmware loads it again when the board
    // comes back configured.
    if (settings.needsFirmware) {
        slot.unconfigured = std::make_shared<UnconfiguredBoard>(settings, serial, ordinal);
        slot.interfaces = bootInterfaces(settings, serial);
        return slot;
    }
    // value_or evaluates makeInfoMemory even when kept info exists.
    InfoMemory info = kept.info.value_or(makeInfoMemory(settings, serial));
    const bool flashKept = kept.flash.has_value();
    // New flash is filled with 0xFF, the erased state. flashBacking is told whether the contents
    // came from disk.
    PagedMemory flash = flashKept ? std::move(*kept.flash) : PagedMemory(Flash::size, 0xFF);
    slot.board = std::make_shared<Board>(makeIdentity(settings, serial, ordinal), info, std::move(flash),
                                         store ? store->flashBacking(serial, flashKept) : nullptr);
    slot.board->setEraseTime(std::chrono::milliseconds(eraseMs));
    // serial is captured by value, because the slot and its serial may move or go while the board
    // lives on.
    if (store)
        slot.board->setInfoObserver([this, serial](const InfoMemory& changed) { store->saveInfo(serial, changed); });
    const BoardIdentity& id = slot.board->identity();
    // A configured board always has one interface, on the board class.
    slot.interfaces.push_back({win32::boardInterfaceGuid, serial, id.path, id.instanceId, id.properties});
    return slot;
}

bool Host::Slot::hasPath(const std::string& lowerCasePath) const
{
    // The caller passes the wanted path already lowered; each stored path is lowered here.
    return std::any_of(interfaces.begin(), interfaces.end(),
                       [&](const SnapshotEntry& i) { return lowerCase(i.path) == lowerCasePath; });
}

void Host::notify(const InterfaceEvents& events) const
{
    // Without an observer the events are dropped.
    if (interfaceObserver)
        for (const auto& [entry, arrived] : events)
            interfaceObserver(entry, arrived);
}

void Host::setInterfaceObserver(std::function<void(const SnapshotEntry&, bool arrived)> observer)
{
    // Swapping under treeChangeMutex keeps the observer from changing in the middle of a
    // notification run.
    std::lock_guard changing(treeChangeMutex);
    interfaceObserver = std::move(observer);
}

std::string Host::attach(const std::string& settingsText)
{
    // Parsed before any lock, so bad text fails without blocking other tree changes.
    BoardSettings settings = parseBoardSettings(settingsText);
    std::lock_guard changing(treeChangeMutex);
    InterfaceEvents events;
    std::string serial;
    {
        std::lock_guard lock(mutex);
        auto inUse = [&](const std::string& serial) {
            return std::any_of(boardSlots.begin(), boardSlots.end(),
                               [&](const Slot& s) { return s.serial() == serial; });
        };
        if (settings.serial) {
            serial = *settings.serial;
            if (inUse(serial))
                throw std::invalid_argument("serial '" + serial + "' is already attached");
            // Device paths ignore case: a second board on the same path could never be opened.
            for (const Slot& s : boardSlots)
                if (lowerCase(s.serial()) == lowerCase(serial))
                    throw std::invalid_argument("serial '" + serial + "' differs from the attached '" + s.serial() +
                                                "' only in case");
        } else {
            // serial starts empty so the loop runs at least once. The first free number wins: n =
            // 1 gives "OX7E41A0000001".
            for (unsigned n = 1; serial.empty() || inUse(serial); ++n)
                serial = format("OX7E41A%07u", n, 0);
        }
    }
    // Read without the host's lock (clients go on meanwhile); the tree's change lock keeps the
    // serial free until the board is in.
    KeptState kept = loadKept(serial);
    {
        std::lock_guard lock(mutex);
        // attachCount only grows, so an ordinal is never reused after a detach.
        boardSlots.push_back(makeSlot(settings, serial, ++attachCount, std::move(kept)));
        for (const SnapshotEntry& entry : boardSlots.back().interfaces)
            events.emplace_back(entry, true);
    }
    notify(events);
    return serial;
}

void Host::detach(const std::string& serial)
{
    std::lock_guard changing(treeChangeMutex);
    InterfaceEvents events;
    std::shared_ptr<Board> board;
    {
        std::lock_guard lock(mutex);
        Slot& s = slot("detach", serial);
        // The Board is kept alive past the slot's erase, so board->detach() can run outside mutex.
        // Mutex is taken before any board's lock and is not held here.
        board = s.board;
        for (const SnapshotEntry& entry : s.interfaces)
            events.emplace_back(entry, false);
        // The index is computed from the slot's address, since slot() returns a reference rather
        // than an iterator.
        boardSlots.erase(boardSlots.begin() + (&s - boardSlots.data()));
    }
    if (board)
        board->detach();
    notify(events);
}

void Host::unplug(const std::string& serial)
{
    // Only the not-found case is swallowed; other exceptions still propagate.
    try {
        detach(serial);
    } catch (const std::invalid_argument&) {
        // already gone
    }
}

std::string Host::list() const
{
    std::lock_guard lock(mutex);
    std::string text;
    for (const Slot& s : boardSlots) {
        // Held takes precedence over a claim, and a claim over free.
        const char* use = s.held ? "held" : s.claimedBy != 0 ? "in use" : "free";
        // front() is safe because makeSlot gives every slot at least one interface.
        const SnapshotEntry& first = s.interfaces.front();
        if (s.unconfigured) {
            const BoardSettings& settings = s.unconfigured->settings();
            text += first.serial + " " + format("%04x:%04x", settings.bootVid, settings.bootPid) + " " + first.path +
                    " " + use + " needs-firmware type=" + std::to_string(s.deviceType) + "\n";
            continue;
        }
        const BoardIdentity& id = s.board->identity();
        text += id.serial + " " + format("%04x:%04x", id.vid, id.pid) + " " + id.path + " " + use + " " +
                fpgaStateName(s.board->fpgaState()) + " bitstream=" + std::to_string(s.board->bitstreamBytes()) +
                " fw=" + std::to_string(id.fwMajor) + "." + std::to_string(id.fwMinor) + "\n";
    }
    return text;
}

void Host::set(const std::vector<std::string>& w)
{
    if (w.size() < 2)
        throw std::invalid_argument("set: usage: set erase-ms=N|link-rate=N|release-ms=N");
    // Pairs apply in order, so a bad later pair leaves the earlier ones in effect.
    for (std::size_t i = 1; i < w.size(); ++i) {
        std::size_t equals = w[i].find('=');
        std::string key = w[i].substr(0, equals);
        std::string value = equals == std::string::npos ? "" : w[i].substr(equals + 1);
        try {
            if (key == "erase-ms") {
                // eraseMs is guarded by mutex and pushed to every configured board, so boards
                // attached later inherit the same value.
                std::lock_guard lock(mutex);
                eraseMs = static_cast<uint32_t>(numberSetting(key, value, 0xFFFFFFFF));
                for (Slot& s : boardSlots)
                    if (s.board)
                        s.board->setEraseTime(std::chrono::milliseconds(eraseMs));
            } else if (key == "link-rate") {
                // rate and releaseMs are atomics and need no lock.
                rate = static_cast<uint64_t>(numberSetting(key, value, INT64_MAX));
            } else if (key == "release-ms") {
                releaseMs = static_cast<uint32_t>(numberSetting(key, value, maxReleaseMs));
            } else {
                throw std::invalid_argument("unknown option '" + w[i] + "'");
            }
        } catch (const std::invalid_argument& e) {
            throw std::invalid_argument(std::string("set: ") + e.what());
        }
    }
}

std::vector<SnapshotEntry> Host::snapshot(const win32::Guid& interfaceClass) const
{
    std::vector<SnapshotEntry> entries = interfaces();
    // remove_if keeps the survivors in attach order.
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [&](const SnapshotEntry& e) { return e.interfaceClass != interfaceClass; }),
                  entries.end());
    return entries;
}

std::vector<SnapshotEntry> Host::interfaces() const
{
    // The result is a copy, so callers can iterate it without the lock.
    std::lock_guard lock(mutex);
    std::vector<SnapshotEntry> entries;
    for (const Slot& s : boardSlots)
        entries.insert(entries.end(), s.interfaces.begin(), s.interfaces.end());
    return entries;
}

Host::Slot* Host::slotByPath(const std::string& path)
{
    // The first slot with a matching interface wins. Callers hold mutex.
    std::string wanted = lowerCase(path);  // device paths are case-insensitive
    for (Slot& s : boardSlots)
        if (s.hasPath(wanted))
            return &s;
    return nullptr;
}

std::shared_ptr<Board> Host::find(const std::string& path) const
{
    std::lock_guard lock(mutex);
    std::string wanted = lowerCase(path);
    for (const Slot& s : boardSlots)
        if (s.hasPath(wanted))
            return s.board;
    return nullptr;
}

uint32_t Host::claimSlot(Slot* s, uint64_t connection)
{
    if (!s)
        return win32::errorFileNotFound;
    // A second claim is refused even when it comes from the connection that already holds the
    // board.
    if (s->held || s->claimedBy != 0)
        return win32::errorAccessDenied;
    s->claimedBy = connection;
    return win32::errorSuccess;
}

std::shared_ptr<Board> Host::claim(const std::string& path, uint64_t connection, uint32_t& error)
{
    std::lock_guard lock(mutex);
    Slot* s = slotByPath(path);
    // A controller without firmware has no WinUSB interface to open.
    error = claimSlot(s && s->board ? s : nullptr, connection);
    return error == win32::errorSuccess ? s->board : nullptr;
}

uint32_t Host::claimAny(const std::string& path, uint64_t connection)
{
    std::lock_guard lock(mutex);
    // Unlike claim, this accepts boards without firmware, which is what loadFirmware requires.
    return claimSlot(slotByPath(path), connection);
}

void Host::release(uint64_t connection)
{
    // releaseMs is read once. The check is made under the lock, but the sleep happens without it,
    // so the slot stays claimed while other clients are served.
    if (const std::chrono::milliseconds delay(releaseMs.load()); delay.count() > 0) {
        std::unique_lock lock(mutex);
        const bool holds = std::any_of(boardSlots.begin(), boardSlots.end(),
                                       [&](const Slot& s) { return s.claimedBy == connection; });
        lock.unlock();
        // A driver slow to let go: the board stays held meanwhile, while the host serves others.
        if (holds)
            std::this_thread::sleep_for(delay);
    }
    // Clears every slot the connection claimed, including any claimed during the sleep.
    std::lock_guard lock(mutex);
    for (Slot& s : boardSlots)
        if (s.claimedBy == connection)
            s.claimedBy = 0;
}

std::vector<Host::DeviceApiEntry> Host::deviceApiList() const
{
    std::lock_guard lock(mutex);
    std::vector<DeviceApiEntry> entries;
    for (const Slot& s : boardSlots) {
        const SnapshotEntry& first = s.interfaces.front();
        const BoardSettings* boot = s.unconfigured ? &s.unconfigured->settings() : nullptr;
        // The board's first interface names it: friendly name, else device description. c_str()
        // stops at the stored NUL, giving e.g. "Name (serial)", or "(serial)" if neither property
        // exists.
        auto name = first.properties.find(win32::spdrpFriendlyName);
        if (name == first.properties.end())
            name = first.properties.find(win32::spdrpDeviceDesc);
        std::string text = name == first.properties.end() ? "" : name->second.bytes.c_str() + std::string(" ");
        entries.push_back({first.path, text + "(" + first.serial + ")", boot != nullptr, s.deviceType,
                           boot ? boot->bootVid : s.board->identity().vid, boot ? boot->bootPid : s.board->identity().pid});
    }
    return entries;
}

uint32_t Host::loadFirmware(const std::string& path, uint64_t connection, uint32_t deviceType,
                            const std::string& file)
{
    std::lock_guard changing(treeChangeMutex);
    InterfaceEvents events;
    {
        std::lock_guard lock(mutex);
        Slot* s = slotByPath(path);
        // The board must still be claimed by this connection; otherwise it is reported as not
        // connected.
        if (!s || s->claimedBy != connection)
            return win32::errorDeviceNotConnected;
        if (!s->unconfigured)
            throw FirmwareRefused("the board runs its firmware already");
        // The copy keeps the UnconfiguredBoard alive after the slot assignment below drops the
        // slot's own pointer.
        const std::shared_ptr<UnconfiguredBoard> waiting = s->unconfigured;
        // accept may throw FirmwareRefused before anything changes, so the slot stays as it was.
        BoardSettings configured = waiting->accept(deviceType, file);
        // The controller restarts with the new firmware: off the bus, then back as another device.
        for (const SnapshotEntry& entry : s->interfaces)
            events.emplace_back(entry, false);
        *s = makeSlot(configured, waiting->serial(), waiting->ordinal(), loadKept(waiting->serial()));
        for (const SnapshotEntry& entry : s->interfaces)
            events.emplace_back(entry, true);
    }
    // Boot interfaces are reported as leaving before the configured interface is reported as
    // arriving.
    notify(events);
    return win32::errorSuccess;
}

void Host::saveState() noexcept
{
    std::lock_guard lock(mutex);
    for (const Slot& s : boardSlots) {
        // Only configured boards have flash to save.
        if (!s.board)
            continue;
        try {
            s.board->withFlash([](const Flash& flash) { flash.sync(); });
        } catch (const std::exception& e) {
            // One board's failure is logged and the remaining boards are still saved.
            log("board " + s.serial() + ": " + e.what());
        }
    }
}

}  // namespace simhost

// The older device API's state between DmInitEx and DmDeInit: the connection that lists the
// boards, the latest enumeration and the open handles, each handle a connection of its own that
// holds its board (closing it, or the process ending, releases the board). Every failure is
// thrown as a DmFailure; the caller runs one call at a time.
#pragma once

#include "Client.h"
#include "ResultTexts.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace dmapi {

class DeviceLibrary {
public:
    struct Entry {
        std::string path;  // of the board's first interface
        std::string name;
        bool needsFirmware = false;
        uint32_t deviceType = 0;
        uint16_t vid = 0;
        uint16_t pid = 0;
    };

    void init(const char* folder);
    void deinit();
    int32_t enumerate(int32_t filter);
    const Entry& entry(int32_t index) const;
    int32_t open(int32_t index);
    void loadFirmware(int32_t handle, int32_t deviceType, const char* path);
    void close(int32_t handle);

private:
    struct OpenBoard {
        std::unique_ptr<simhost::wire::Client> connection;
        std::string path;
        std::string name;
        bool departed = false;
    };

    void requireReady() const;
    OpenBoard& openBoard(int32_t handle);

    bool ready = false;
    std::string lastInitFailure;  // named when a call finds the library not ready
    std::unique_ptr<simhost::wire::Client> lister;
    std::optional<std::vector<Entry>> enumeration;
    std::map<int32_t, OpenBoard> handles;
    int32_t nextHandle = 1;
};

}  // namespace dmapi

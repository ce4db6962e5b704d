// The service configuration data/service.xml, the service log and the state they leave behind.
// All of it is used from one thread at a time (the service never runs two scans at once), so the
// process-wide state below has no lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fwloadsvc {

// One device type that receives firmware.
struct DeviceTypeEntry {
    DeviceTypeEntry(std::string name, std::string fw, int32_t type, int32_t vid, int32_t pid);

    std::string GetName() const { return name; }
    std::string GetFw() const { return fw; }
    bool IsValid() const;

    std::string name;  // for the log only
    std::string fw;    // below the folder data
    int32_t type;      // the code the older device API loads firmware for
    int32_t vid;
    int32_t pid;
};

// The folder holding data/ and service.log, with its trailing separator.
extern std::string rootFolder;
extern std::vector<DeviceTypeEntry> deviceTypes;
extern bool loggingEnabled;  // off until a configuration has been read
extern bool appendLog;

// Sets rootFolder, then reads folder + "/data/service.xml". Throws xml_error when the file cannot
// be read and std::runtime_error for an invalid type element; the entries before it are kept.
void LoadServiceConfig(const std::string& folder);
std::string LogFilePath();
// One line, flushed and closed at once; lost without a word when the file cannot be opened (also
// when service.log is not a regular file).
void Log(const std::string& message);
// Deletes folder + "/service.log" when it is a regular file.
void DeleteLogFile(const std::string& folder);

}  // namespace fwloadsvc

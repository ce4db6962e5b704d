// The installed services, and the file in the state folder that keeps them across restarts:
//
//   orvex-services 1
//   service NAME
//   display DISPLAY NAME
//   path BINARY PATH
//   type 16
//   start 2
//   error-control 0
//
// one block per service, each value the rest of its line. No text holds a control character.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace simhost {

struct ServiceConfig {
    std::string name;
    std::string displayName;
    std::string binaryPath;  // as given: a path, or a path between double quotes
    uint32_t type = 0;
    uint32_t startType = 0;
    uint32_t errorControl = 0;
};

// The Win32 error for a configuration the manager does not take, 0 when it is fine: the name
// (ERROR_INVALID_NAME), the other fields (ERROR_INVALID_PARAMETER).
uint32_t checkServiceConfig(const ServiceConfig& config);
uint32_t checkServiceName(const std::string& name);

// Service names compare without regard to case.
std::string serviceKey(const std::string& name);

// The program that the path names: the text between the quotes of a quoted path, else all of it.
std::string programPath(const std::string& binaryPath);

class ServiceDatabase {
public:
    // An empty folder keeps nothing.
    explicit ServiceDatabase(std::string folder);

    // Nothing when there is no file yet (only then: a file that cannot be read is not an empty
    // database). Throws std::runtime_error naming the file and the reason when it cannot be read,
    // std::invalid_argument "FILE:LINE: message" for a file that is not a valid database.
    std::vector<ServiceConfig> load() const;
    // Throws std::runtime_error when the file cannot be written.
    void save(const std::vector<ServiceConfig>& services) const;

    const std::string& path() const { return file; }

private:
    std::string file;
};

}  // namespace simhost

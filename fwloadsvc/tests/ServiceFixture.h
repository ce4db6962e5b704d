// The real service program with the data/ folder the build ships, copied into a private folder of
// its own, against an in-process simulated host whose service manager starts it.
#pragma once

#include "TempFolder.h"

#include <SimHost.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fwloadsvc::test {

// The name that the shipped data/config.xml gives.
extern const char shippedServiceName[];

// Boards that wait for firmware of the shipped device types: type 1 shows 2a9d:7e40, type 2 2a9d:7e42.
extern const std::string typeOneBoard;
extern const std::string typeTwoBoard;

struct Outcome {
    int exitCode;        // -1 when the program did not exit normally
    std::string output;  // standard output and error together
};

// Polls `condition` until it holds or a generous deadline has passed; only guards against a hang.
bool eventually(const std::function<bool()>& condition);

// The firmware version of every configured board that the core library lists, by serial number.
std::map<std::string, std::string> configuredBoards();

// Every field of a status record, named, for comparing whole records.
std::string describe(const SERVICE_STATUS& status);

class ServiceFixture : public ::testing::Test {
protected:
    // The program lands in `programSubfolder` below the test's folder.
    explicit ServiceFixture(std::vector<std::string> boards = {}, std::string programSubfolder = "service dir");
    ~ServiceFixture() override;

    // Runs the program with these arguments (joined by blanks into its command line), as the user
    // `uid` when given.
    Outcome run(const std::vector<std::string>& arguments, std::optional<uid_t> uid = std::nullopt) const;
    // Files of the program's folder.
    void write(const std::string& relativePath, const std::string& content) const;
    std::string read(const std::string& relativePath) const;
    bool exists(const std::string& relativePath) const;

    // The record that QueryServiceStatus gives; nullopt when the service is not installed.
    std::optional<SERVICE_STATUS> status(const std::string& name = shippedServiceName) const;
    // 0 when the service is not installed.
    DWORD state(const std::string& name = shippedServiceName) const;
    // Sends a control through the manager; the state that the handler left, or 0 when refused.
    DWORD control(DWORD code) const;
    // Installs and starts through the program's verbs and waits until the service runs.
    void installAndStart() const;
    // Makes the running service scan once, for a probe board that no device type matches, and
    // waits until that scan is over.
    void scanOnArrival();

    TempFolder folder;
    const std::string hostStateFolder;  // where the host keeps the installed services
    simhost::testing::SimHost host;
    const std::string programSubfolder;
    const std::string programFolder;  // with its trailing '/'
    const std::string program;
};

}  // namespace fwloadsvc::test

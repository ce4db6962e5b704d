// A private temporary folder for one test, removed with everything in it.
#pragma once

#include <string>

namespace fwloadsvc::test {

class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& path() const { return folder; }
    // Writes a file below the folder, creating its parent folders.
    void write(const std::string& relativePath, const std::string& content) const;
    // The whole file, or "" when it does not exist.
    std::string read(const std::string& relativePath) const;
    bool exists(const std::string& relativePath) const;

private:
    std::string folder;
};

}  // namespace fwloadsvc::test

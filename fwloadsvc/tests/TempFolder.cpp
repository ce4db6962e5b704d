/*
 * Gives each test its own folder under the system temporary directory, made with a unique name and
 * deleted with all its contents when the object is destroyed. Write, read and exists take paths
 * relative to that folder.
 */
#include "TempFolder.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fwloadsvc::test {

TempFolder::TempFolder()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "fwloadsvc-test-XXXXXX").string();
    // mkdtemp overwrites the trailing XXXXXX in place, so afterwards pattern holds the name of the
    // folder it created.
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("cannot create a temporary folder");
    folder = pattern;
}

TempFolder::~TempFolder()
{
    // The error_code overload keeps remove_all from throwing inside the destructor; a folder that
    // cannot be removed is simply left behind.
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

void TempFolder::write(const std::string& relativePath, const std::string& content) const
{
    const std::filesystem::path path = std::filesystem::path(folder) / relativePath;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

std::string TempFolder::read(const std::string& relativePath) const
{
    std::ifstream file(std::filesystem::path(folder) / relativePath, std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

bool TempFolder::exists(const std::string& relativePath) const
{
    return std::filesystem::exists(std::filesystem::path(folder) / relativePath);
}

}  // namespace fwloadsvc::test

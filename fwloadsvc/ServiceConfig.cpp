#include "ServiceConfig.h"

#include "RegularFile.h"
#include "XmlReader.h"

#include <stdexcept>
#include <utility>

namespace fwloadsvc {

std::string rootFolder;
std::vector<DeviceTypeEntry> deviceTypes;
bool loggingEnabled = false;
bool appendLog = false;

namespace {
const char logFileName[] = "/service.log";
}

DeviceTypeEntry::DeviceTypeEntry(std::string name, std::string fw, int32_t type, int32_t vid, int32_t pid)
    : name(std::move(name)), fw(std::move(fw)), type(type), vid(vid), pid(pid)
{
}

bool DeviceTypeEntry::IsValid() const
{
    return !name.empty() && !fw.empty() && type != -1 && vid != 0 && pid != 0;
}

void LoadServiceConfig(const std::string& folder)
{
    rootFolder = folder;
    deviceTypes.clear();
    auto root = LoadXmlFile(rootFolder + "/data/service.xml");
    loggingEnabled = root->BoolAttribute("logging", true);
    appendLog = root->BoolAttribute("append", false);
    if (!appendLog)
        DeleteRegularFile(LogFilePath());

    int position = 0;
    for (const auto& element : root->Children("type")) {
        DeviceTypeEntry entry(element->Attribute("name", "Unknown"), element->Attribute("fw", ""),
                              element->IntAttribute("type", -1), element->IntAttribute("vid", 0),
                              element->IntAttribute("pid", 0));
        // One bad entry stops the load: no board gets firmware until the file is mended.
        if (!entry.IsValid())
            throw std::runtime_error("Invalid device entry #" + std::to_string(position));
        deviceTypes.push_back(std::move(entry));
        ++position;
    }
}

std::string LogFilePath()
{
    return rootFolder + logFileName;
}

void Log(const std::string& message)
{
    if (!loggingEnabled)
        return;
    // Opened per line, so every line is on disk at once and others may move the file in between.
    AppendToRegularFile(LogFilePath(), message + "\n");
}

void DeleteLogFile(const std::string& folder)
{
    DeleteRegularFile(folder + logFileName);
}

}  // namespace fwloadsvc

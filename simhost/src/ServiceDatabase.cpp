/*
 * Checks service configurations and reads and writes the line-based database that keeps them.
 * load() expects the header line, then blocks each opened by "service NAME" and followed by the
 * fields display, path, type, start and error-control, once each and in any order. Each block is
 * checked for missing fields and with checkServiceConfig when the next block starts or the file
 * ends, and any fault throws std::invalid_argument naming the file and line. save() writes the
 * same format, and both do nothing when the database was built without a folder.
 */
#include "ServiceDatabase.h"

#include "StateStore.h"
#include "Win32Codes.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <sstream>
#include <stdexcept>

namespace simhost {

namespace {

constexpr char header[] = "orvex-services 1";
constexpr std::size_t maxNameLength = 256;
constexpr std::size_t maxPathLength = 32767;
constexpr uint32_t ownProcess = 0x10;
constexpr uint32_t interactiveProcess = 0x100;
constexpr uint32_t autoStart = 2;
constexpr uint32_t disabled = 4;
constexpr uint32_t errorCritical = 3;

// Counts bytes below 0x20 and DEL. The unsigned cast keeps bytes above 0x7F, such as UTF-8, from
// reading as negative and counting as control characters.
bool hasControlCharacter(const std::string& text)
{
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

}  // namespace

// Folds case byte by byte with tolower, so only single-byte letters match across case.
std::string serviceKey(const std::string& name)
{
    std::string key = name;
    for (char& c : key)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return key;
}

uint32_t checkServiceName(const std::string& name)
{
    // Slashes and backslashes are refused along with empty, overlong or control-character names.
    bool valid = !name.empty() && name.size() <= maxNameLength && !hasControlCharacter(name) &&
                 name.find_first_of("/\\") == std::string::npos;
    return valid ? 0 : win32::errorInvalidName;
}

uint32_t checkServiceConfig(const ServiceConfig& config)
{
    if (uint32_t error = checkServiceName(config.name))
        return error;
    const std::string& path = config.binaryPath;
    // A quoted path ends at its closing quote: nothing may follow, as the program gets no arguments.
    bool quotedWell = path.empty() || path[0] != '"' ||
                      (path.size() >= 3 && path.find('"', 1) == path.size() - 1);
    // type must be ownProcess, optionally with interactiveProcess added; startType must lie from
    // autoStart to disabled, and errorControl must be at most errorCritical.
    bool valid = config.displayName.size() <= maxNameLength && !hasControlCharacter(config.displayName) &&
                 !path.empty() && path.size() <= maxPathLength && !hasControlCharacter(path) && quotedWell &&
                 (config.type & ~interactiveProcess) == ownProcess && config.startType >= autoStart &&
                 config.startType <= disabled && config.errorControl <= errorCritical;
    return valid ? 0 : win32::errorInvalidParameter;
}

std::string programPath(const std::string& binaryPath)
{
    // Strips the quotes only when both ends carry one: "\"a b\"" gives "a b", and a path without
    // them is returned unchanged.
    if (binaryPath.size() >= 2 && binaryPath.front() == '"' && binaryPath.back() == '"')
        return binaryPath.substr(1, binaryPath.size() - 2);
    return binaryPath;
}

// An empty folder leaves file empty, which turns load() and save() into no-ops.
ServiceDatabase::ServiceDatabase(std::string folder) : file(folder.empty() ? "" : folder + "/services.db") {}

std::vector<ServiceConfig> ServiceDatabase::load() const
{
    std::vector<ServiceConfig> services;
    if (file.empty())
        return services;
    std::optional<std::string> text = readFile(file);
    if (!text)
        return services;

    // An empty file is refused rather than read as an empty database; only a missing file counts
    // as having no services.
    if (text->empty())
        throw std::invalid_argument(file + ":1: not a service database (the file is empty)");
    std::istringstream in(*text);
    std::string line;
    int number = 0;
    // Reads number when it throws, so each message names the line being parsed.
    auto refuse = [&](const std::string& message) {
        throw std::invalid_argument(file + ":" + std::to_string(number) + ": " + message);
    };
    // Fields each block still lacks, for the message that names what is missing.
    const std::vector<std::string> fields = {"display", "path", "type", "start", "error-control"};
    std::set<std::string> seen;
    // Does nothing before the first service. Otherwise it checks the block just ended, which is
    // always services.back().
    auto finishBlock = [&] {
        if (services.empty())
            return;
        for (const std::string& field : fields)
            if (!seen.count(field))
                refuse("service '" + services.back().name + "' has no " + field);
        if (uint32_t error = checkServiceConfig(services.back()))
            refuse("service '" + services.back().name + "' is not valid (error " + std::to_string(error) + ")");
    };
    std::set<std::string> names;
    while (std::getline(in, line)) {
        ++number;
        if (number == 1) {
            if (line != header)
                refuse("not a service database (expected '" + std::string(header) + "')");
            continue;
        }
        // The key is the text before the first blank. A line without one gives the whole line as
        // the key and an empty value, and an empty line gives an empty key that is refused as
        // unknown.
        std::size_t blank = line.find(' ');
        std::string key = line.substr(0, blank);
        std::string value = blank == std::string::npos ? "" : line.substr(blank + 1);
        if (key == "service") {
            finishBlock();
            if (checkServiceName(value) != 0)
                refuse("invalid service name '" + value + "'");
            // Duplicates are found through serviceKey, so names that differ only in case clash.
            if (!names.insert(serviceKey(value)).second)
                refuse("service '" + value + "' twice");
            services.emplace_back().name = value;
            seen.clear();
            continue;
        }
        if (services.empty())
            refuse("'" + key + "' before the first service");
        if (std::find(fields.begin(), fields.end(), key) == fields.end())
            refuse("unknown field '" + key + "'");
        if (!seen.insert(key).second)
            refuse("field '" + key + "' twice");
        ServiceConfig& config = services.back();
        if (key == "display") {
            config.displayName = value;
        } else if (key == "path") {
            config.binaryPath = value;
        } else {
            std::size_t used = 0;
            unsigned long n = 0;
            try {
                n = std::stoul(value, &used);
            } catch (const std::exception&) {
                used = 0;
            }
            // stoul would accept leading blanks and a sign, so the value must begin with a digit.
            // used must also cover the whole value, which refuses "7x" (used 1 of 2), and the
            // bound refuses values past 32 bits where unsigned long is wider.
            if (used == 0 || used != value.size() || !std::isdigit(static_cast<unsigned char>(value[0])) ||
                n > 0xFFFFFFFFul)
                refuse("bad number '" + value + "' for " + key);
            uint32_t& target = key == "type" ? config.type : key == "start" ? config.startType : config.errorControl;
            target = static_cast<uint32_t>(n);
        }
    }
    // The last block has no following "service" line, so it is checked here.
    finishBlock();
    return services;
}

void ServiceDatabase::save(const std::vector<ServiceConfig>& services) const
{
    if (file.empty())
        return;
    std::string text = std::string(header) + "\n";
    // Each value is written unescaped as the rest of its line, which is how load() reads it back.
    for (const ServiceConfig& s : services)
        text += "service " + s.name + "\ndisplay " + s.displayName + "\npath " + s.binaryPath + "\ntype " +
                std::to_string(s.type) + "\nstart " + std::to_string(s.startType) + "\nerror-control " +
                std::to_string(s.errorControl) + "\n";
    writeFile(file, text);
}

}  // namespace simhost

#include "global.h"

#include <boost/numeric/conversion/cast.hpp>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>

namespace orvex::core {

std::atomic<int32_t> logLevel{2};

void writeLog(LogKind kind, const std::string& text)
{
    if (!logEnabled(kind))
        return;
    static const char* const prefixes[] = {"ERR: ", "WRN: ", "DBG: "};
    // One write per line keeps lines of different threads from splitting each other.
    std::string line = prefixes[static_cast<int32_t>(kind)] + text + '\n';
    try {
        std::cout.write(line.data(), static_cast<std::streamsize>(line.size()));
        std::cout.flush();
    } catch (...) {
        // A log line never fails its caller.
    }
}

void raiseFailure(const std::string& message, const char* file, int line)
{
    // Joined by hand: a Boost.Format stream drops a value whose allocation fails and carries on, so
    // a text could lose its message and still be filed.
    throw std::runtime_error(message + " [" + file + ":" + std::to_string(line) + "]");
}

std::vector<uint8_t> readFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    // A stream opens on a folder here and reports a size that is no file's.
    std::error_code ignored;
    if (!file || std::filesystem::is_directory(path, ignored))
        ORVEX_FAIL("Can't open file: " + path);
    file.seekg(0, std::ios::end);
    const std::streamoff size = file.tellg();
    if (size < 0)
        ORVEX_FAIL("Can't read whole file: " + path);
    if (size == 0)
        return {};
    file.seekg(0, std::ios::beg);
    // A file larger than the address space fails here instead of being read into a cut buffer.
    std::vector<uint8_t> bytes(boost::numeric_cast<std::size_t>(size));
    file.read(reinterpret_cast<char*>(bytes.data()), size);
    // A short read would otherwise send zero bytes to the board as if they were the design.
    if (file.gcount() != size)
        ORVEX_FAIL("Can't read whole file: " + path);
    return bytes;
}

}  // namespace orvex::core

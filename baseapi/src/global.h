// Failure texts, log lines and file reading shared by every source of the core library.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace orvex::core {

// Log threshold: ERR lines above 0, WRN above 1, DBG above 2. Written by OxSetLogLevel without a
// range check; atomic so that every thread's next line obeys a change.
extern std::atomic<int32_t> logLevel;

enum class LogKind : int32_t { Error = 0, Warning = 1, Debug = 2 };

inline bool logEnabled(LogKind kind)
{
    return logLevel.load(std::memory_order_relaxed) > static_cast<int32_t>(kind);
}

// One line on standard output with the kind's prefix, flushed; dropped below the threshold.
void writeLog(LogKind kind, const std::string& text);

// Throws std::runtime_error "message [file:line]".
[[noreturn]] void raiseFailure(const std::string& message, const char* file, int line);

std::vector<uint8_t> readFile(const std::string& path);

}  // namespace orvex::core

// The raising source file, by its path in the source tree, is part of every failure text.
#define ORVEX_FAIL(message) ::orvex::core::raiseFailure((message), __FILE__, __LINE__)

// What one run is told, and what it reports back across the thread boundary.
#pragma once

#include "Binding.h"

#include <QMetaType>

#include <cstdint>
#include <limits>
#include <string>

// Values of TestParams::pattern; any other value leaves the pattern zero-filled.
namespace Pattern {
constexpr int32_t zero = 0;
constexpr int32_t one = 1;
constexpr int32_t zeroOne = 2;
constexpr int32_t random = 3;
}  // namespace Pattern

// The largest block the core library transfers: its command header gives the length 24 bits.
constexpr uint32_t maxBlockSize = 0xFFFFFF;

struct TestParams {
    int32_t vid = 0;
    int32_t pid = 0;
    std::string design;  // UTF-8; empty: only reset the FPGA
    uint32_t address = 0;
    uint32_t size = 0;       // a non-zero multiple of blockSize
    uint32_t blockSize = 0;  // 1 to maxBlockSize
    bool constAddress = false;
    bool input = false;
    bool output = false;
    bool verify = false;
    int32_t pattern = Pattern::zero;
};

struct DevInfo {
    std::string userId;
    std::string serial;
    std::string derivate;
    int32_t vid = 0;
    int32_t pid = 0;
    orvex::Version firmware;
};

struct Status {
    bool valid = false;  // min and max mean something: the warm-up is over
    double sample = 0.0;
    double current = 0.0;
    // Before the warm-up ends these are the extremes, so the first real value replaces them.
    double min = std::numeric_limits<double>::max();
    double max = std::numeric_limits<double>::min();
    uint64_t bytes = 0;
    int64_t seconds = 0;
};

Q_DECLARE_METATYPE(DevInfo)
Q_DECLARE_METATYPE(Status)

// Needed before the first worker starts: its reports travel through queued connections.
void registerTestTypes();

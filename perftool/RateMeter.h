// Throughput over a sliding window of recent transfers.
#pragma once

#include <cstdint>
#include <deque>

class RateMeter {
public:
    explicit RateMeter(int64_t windowMs) : window(windowMs) {}

    void add(int64_t bytes);
    // The same with the time given, in milliseconds since the epoch.
    void addAt(int64_t time, int64_t bytes);
    // Bytes per millisecond over the records in the window; 0 until they span a millisecond.
    double rate() const;

private:
    struct Record {
        int64_t time;
        int64_t bytes;
    };

    int64_t window;
    std::deque<Record> records;  // oldest first
};

/*
 * Keeps timestamped byte counts, dropping on each add those older than one window before the
 * newest. rate divides their total by the oldest-to-newest span.
 */
#include "RateMeter.h"

#include <QDateTime>

void RateMeter::add(int64_t bytes)
{
    addAt(QDateTime::currentMSecsSinceEpoch(), bytes);
}

void RateMeter::addAt(int64_t time, int64_t bytes)
{
    records.push_back({time, bytes});
    // A record exactly one window old still counts.
    while (records.front().time < time - window)
        records.pop_front();
}

double RateMeter::rate() const
{
    if (records.size() < 2)
        return 0.0;
    const int64_t span = records.back().time - records.front().time;
    if (span == 0)
        return 0.0;
    int64_t sum = 0;
    for (const Record& record : records)
        sum += record.bytes;
    // 1000 bytes each at 0, 1000 and 2000 ms give 3000/2000 = 1.5.
    return static_cast<double>(sum) / static_cast<double>(span);
}

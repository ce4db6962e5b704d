// The table behind handles and behind error numbers, and how it picks its ids.
#pragma once

#include <boost/thread/locks.hpp>
#include <boost/thread/shared_mutex.hpp>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace orvex::core {

constexpr uint32_t firstIssuedId = 0xA4D26000u;

// The number of a failure whose text could not be filed for want of memory, just below the first
// id; the counters pass over it. Its text is fixed.
constexpr int32_t unfiledFailure = static_cast<int32_t>(firstIssuedId - 1);

// Ids a caller reads as something else: 0 is success, -1 is the binding's "no handle", and the
// fixed number of an unfiled failure.
constexpr bool isReservedId(int32_t id)
{
    return id == 0 || id == -1 || id == unfiledFailure;
}

// The next id the counter gives that is neither reserved nor still in use (inUse(id)): once the
// counter has wrapped, an id it reaches again may still name an entry.
template <typename InUse>
int32_t takeFreeId(uint32_t& counter, InUse&& inUse)
{
    for (;;) {
        const auto id = static_cast<int32_t>(counter++);
        if (!isReservedId(id) && !inUse(id))
            return id;
    }
}

template <typename Value>
class IdRegistry {
public:
    explicit IdRegistry(uint32_t firstId = firstIssuedId) : nextId(firstId) {}
    IdRegistry(const IdRegistry&) = delete;
    IdRegistry& operator=(const IdRegistry&) = delete;
    ~IdRegistry()
    {
        boost::unique_lock<boost::shared_mutex> guard(lock);
        entries.clear();
    }

    int32_t add(Value value)
    {
        boost::unique_lock<boost::shared_mutex> guard(lock);
        const int32_t id =
            takeFreeId(nextId, [this](int32_t held) { return find(held) != entries.end(); });
        entries.emplace_back(id, std::move(value));
        return id;
    }

    // Nothing for an id the table does not hold.
    std::optional<Value> get(int32_t id)
    {
        boost::unique_lock<boost::shared_mutex> guard(lock);
        const auto entry = find(id);
        if (entry == entries.end())
            return std::nullopt;
        return entry->second;
    }

    void erase(int32_t id)
    {
        boost::unique_lock<boost::shared_mutex> guard(lock);
        const auto entry = find(id);
        if (entry != entries.end())
            entries.erase(entry);
    }

    void clear()
    {
        boost::unique_lock<boost::shared_mutex> guard(lock);
        entries.clear();
    }

private:
    using Entries = std::vector<std::pair<int32_t, Value>>;

    typename Entries::iterator find(int32_t id)
    {
        return std::find_if(entries.begin(), entries.end(),
                            [id](const auto& entry) { return entry.first == id; });
    }

    // Guards entries and nextId; held for one operation and never together with another lock
    // but apiLock.
    boost::shared_mutex lock;
    Entries entries;
    uint32_t nextId;  // unsigned so that counting on past INT32_MAX and round to 0 is defined
};

}  // namespace orvex::core

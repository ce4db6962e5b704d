// Failures that tests inject: "fault KIND [filters] [skip=N] [count=N] [error=N|short=N|drop]".
#pragma once

#include "../protocol/Wire.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace simhost {

// What a call is about, for the filters; a filter never matches a call that lacks its attribute.
struct CallInfo {
    wire::Op op{};
    std::optional<std::string> board = {};  // serial
    std::optional<uint8_t> pipe = {};
    std::optional<uint32_t> policy = {};
    std::optional<uint32_t> request = {};
    std::optional<uint32_t> property = {};
};

struct FaultAction {
    enum Kind { Error, Short, Drop } kind = Error;
    uint32_t value = 31;  // the Win32 error, or the bytes of a short answer
};

class FaultTable {
public:
    // words: everything after "fault"; throws std::invalid_argument naming the bad word.
    void add(const std::vector<std::string>& words);
    void clear();
    // Counts the call against every matching rule; the first rule that hits decides.
    std::optional<FaultAction> check(const CallInfo& call);

private:
    struct Rule {
        CallInfo filter;
        uint64_t skip = 0;
        uint64_t count = 1;  // 0: every call from then on
        FaultAction action;
    };

    std::mutex mutex;  // guards rules
    std::vector<Rule> rules;
};

// The name of an Op a client can send ("ClassDevs"...), or nullopt.
std::optional<wire::Op> callKindByName(const std::string& name);

}  // namespace simhost

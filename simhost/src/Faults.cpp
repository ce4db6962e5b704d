/*
 * Parses the fault command's words into rules and matches each intercepted call against them. A
 * rule keeps a filter of call attributes, a number of matching calls to let through first, how
 * many calls it then hits, and the action. check walks the rules in the order they were added,
 * under the same mutex that add and clear take.
 */
#include "Faults.h"

#include "BoardSettings.h"

#include <stdexcept>
#include <utility>

namespace simhost {

namespace {

using wire::Op;

// The names accepted as a fault's call kind, looked up in order by callKindByName.
constexpr std::pair<const char*, Op> callKinds[] = {
    {"ClassDevs", Op::ClassDevs},
    {"EnumInterface", Op::EnumInterface},
    {"InterfaceDetail", Op::InterfaceDetail},
    {"RegistryProperty", Op::RegistryProperty},
    {"EnumDeviceInfo", Op::EnumDeviceInfo},
    {"InstanceId", Op::InstanceId},
    {"OpenDevice", Op::OpenDevice},
    {"WinUsbInitialize", Op::WinUsbInitialize},
    {"QueryInterface", Op::QueryInterface},
    {"QueryPipe", Op::QueryPipe},
    {"SetPipePolicy", Op::SetPipePolicy},
    {"GetPipePolicy", Op::GetPipePolicy},
    {"ControlTransfer", Op::ControlTransfer},
    {"WritePipe", Op::WritePipe},
    {"ReadPipe", Op::ReadPipe},
    {"ResetPipe", Op::ResetPipe},
};

template <class T>
bool passes(const std::optional<T>& filter, const std::optional<T>& value)
{
    // An unset filter passes every call; a set one needs the call to carry the attribute with an
    // equal value.
    return !filter || (value && *value == *filter);
}

bool matches(const CallInfo& filter, const CallInfo& call)
{
    return filter.op == call.op && passes(filter.board, call.board) && passes(filter.pipe, call.pipe) &&
           passes(filter.policy, call.policy) && passes(filter.request, call.request) &&
           passes(filter.property, call.property);
}

}  // namespace

std::optional<Op> callKindByName(const std::string& name)
{
    for (const auto& [kindName, op] : callKinds)
        if (name == kindName)
            return op;
    return std::nullopt;
}

void FaultTable::add(const std::vector<std::string>& words)
{
    if (words.empty())
        throw std::invalid_argument("fault: missing call kind");
    auto op = callKindByName(words[0]);
    if (!op)
        throw std::invalid_argument("fault: unknown call kind '" + words[0] + "'");
    Rule rule;
    rule.filter.op = *op;
    for (std::size_t i = 1; i < words.size(); ++i) {
        const std::string& word = words[i];
        // Each action word replaces any earlier one, so the last of error=, short= and drop wins.
        if (word == "drop") {
            rule.action = {FaultAction::Drop, 0};
            continue;
        }
        std::size_t equals = word.find('=');
        std::string key = word.substr(0, equals);
        std::string value = equals == std::string::npos ? "" : word.substr(equals + 1);
        // Rejects a key given without '=' as well as a value outside [0, max].
        auto number = [&](int64_t max) {
            int64_t n;
            if (equals == std::string::npos || !parseNumber(value, 0, max, n))
                throw std::invalid_argument("fault: bad number in '" + word + "'");
            return n;
        };
        // A board key with an empty value falls through to the unknown-item error.
        if (key == "board" && !value.empty())
            rule.filter.board = value;
        else if (key == "pipe")
            rule.filter.pipe = static_cast<uint8_t>(number(0xFF));
        else if (key == "policy")
            rule.filter.policy = static_cast<uint32_t>(number(0xFFFFFFFF));
        else if (key == "request")
            rule.filter.request = static_cast<uint32_t>(number(0xFF));
        else if (key == "property")
            rule.filter.property = static_cast<uint32_t>(number(0xFFFFFFFF));
        else if (key == "skip")
            rule.skip = static_cast<uint64_t>(number(INT64_MAX));
        else if (key == "count")
            rule.count = static_cast<uint64_t>(number(INT64_MAX));
        else if (key == "error")
            rule.action = {FaultAction::Error, static_cast<uint32_t>(number(0xFFFFFFFF))};
        else if (key == "short")
            rule.action = {FaultAction::Short, static_cast<uint32_t>(number(0xFFFF))};
        else
            throw std::invalid_argument("fault: unknown item '" + word + "'");
    }
    // Checked once all words are read, against the action that won.
    if (rule.action.kind == FaultAction::Short && rule.filter.op != Op::ControlTransfer)
        throw std::invalid_argument("fault: short=N applies only to ControlTransfer");
    std::lock_guard lock(mutex);
    rules.push_back(std::move(rule));
}

void FaultTable::clear()
{
    std::lock_guard lock(mutex);
    rules.clear();
}

std::optional<FaultAction> FaultTable::check(const CallInfo& call)
{
    std::lock_guard lock(mutex);
    std::optional<FaultAction> hit;
    for (auto it = rules.begin(); it != rules.end();) {
        if (!matches(it->filter, call) || hit) {
            ++it;  // once a rule acted, the others do not see this call
        } else if (it->skip > 0) {
            --it->skip;
            ++it;
        } else {
            hit = it->action;
            // count 1 removes the rule after this hit; a larger count counts down toward 1, and 0
            // never changes, so such a rule keeps hitting. With skip=2 count=1, the third matching
            // call hits and the rule is gone.
            if (it->count == 1)
                it = rules.erase(it);
            else {
                if (it->count > 1)
                    --it->count;
                ++it;
            }
        }
    }
    return hit;
}

}  // namespace simhost

// The texts of the results: each code's general text, replaced by the text of its latest failure.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace dmapi {

// A failed call: its result code and the text that says what went wrong.
struct DmFailure {
    int32_t code;
    std::string text;
};

class ResultTexts {
public:
    void record(int32_t code, std::string text);
    // False for 0 and unknown codes; text then says so.
    bool lookup(int32_t code, std::string& text) const;

private:
    mutable std::mutex mutex;  // guards latest
    std::map<int32_t, std::string> latest;
};

}  // namespace dmapi

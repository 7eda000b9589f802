#pragma once
// One executed step as the model sees it again in the PREVIOUS STEPS list of later prompts.

#include <cstdint>
#include <string>

namespace yelt::brain {

struct StepRecord {
    std::string action;  // compact JSON of the action, keys in ascending byte order
    std::string result;  // "ok" or "failed: ...", with the optional data and artifact notes
    std::uint32_t step = 0;
    friend bool operator==(const StepRecord&, const StepRecord&) = default;
};

}  // namespace yelt::brain

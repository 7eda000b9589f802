#pragma once
// What a caller (the page, a phone, the scheduler) asks the task agent to do.

#include <cstdint>
#include <optional>
#include <string>

namespace yelt::brain {

struct TaskRequest {
    std::string instruction;  // passed on unchanged, never trimmed
    // "desktop", "phone", "auto", or any other text as a paired phone's device id.
    std::string target;
    std::optional<std::uint32_t> max_steps;  // absent: no step budget
    bool autopilot = false;                  // approve confirm-class actions without asking
    std::optional<std::string> origin;       // the phone that asked for the task
};

}  // namespace yelt::brain

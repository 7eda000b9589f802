#pragma once
// The two guards that stop a task making no progress: the step budget, and loop detection (the
// same action three steps in a row on an unchanged screen, judged by the action's JSON text and a
// hash of what the screen shows).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "desktop_io/observation.hpp"

namespace yelt::brain {

inline constexpr std::size_t kLoopRepeat = 3;
inline constexpr std::string_view kLoopDetectedError = "loop detected";

// True when the task must end before another step: a budget is set and already used up.
[[nodiscard]] bool step_budget_exhausted(std::uint32_t max_steps, std::uint32_t steps_taken);
// "aborted: step budget of {} exhausted without completing the task".
[[nodiscard]] std::string step_budget_text(std::uint32_t max_steps);
// "aborted: loop detected — action {} repeated 3x on '{}'".
[[nodiscard]] std::string loop_detected_text(std::string_view action_kind,
                                             std::string_view foreground);

// SipHash-1-3 (keys zero) of the foreground label, the nodes' texts and descriptions, the window
// titles and the screenshot's base64 text.
[[nodiscard]] std::uint64_t screen_signature(const desktop_io::Observation& observation,
                                             std::string_view foreground);
// The action's compact JSON text, "|", and the screen signature in decimal.
[[nodiscard]] std::string loop_key(std::string_view action_json,
                                   const desktop_io::Observation& observation);

// The task's last three loop keys, oldest first (older ones cannot matter any more).
class LoopDetector {
  public:
    // Appends `key`; true when the last three keys are equal.
    [[nodiscard]] bool add(std::string key);
    // How many keys are kept.
    [[nodiscard]] std::size_t size() const { return keys_.size(); }

  private:
    std::vector<std::string> keys_;
};

}  // namespace yelt::brain

#pragma once
// The user text of a model request: the task, the step counter, the recent steps and a plain
// line-oriented rendering of the latest observation, rebuilt for every attempt.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brain/step_record.hpp"
#include "desktop_io/observation.hpp"

namespace yelt::brain {

// At most 80 characters; a longer text becomes its first 80 characters and "…".
[[nodiscard]] std::string shorten_text(std::string_view text);

// The label of an observation: app_state's "foreground" string, else the tree's app, else "".
[[nodiscard]] std::string foreground_title(const desktop_io::Observation& observation);

// The prompt shows the last this many steps; the loop keeps no more than that.
inline constexpr std::size_t kPromptHistorySteps = 8;

// Appends a finished step to the loop's history and forgets what the prompt no longer shows.
void remember_step(std::vector<StepRecord>& history, StepRecord record);

// `max_steps` 0 means no budget; `last_error` is the previous invalid reply's error in this step.
[[nodiscard]] std::string build_user_text(std::string_view instruction, std::uint32_t step,
                                          std::uint32_t max_steps,
                                          std::span<const StepRecord> history,
                                          const desktop_io::Observation& observation,
                                          const std::optional<std::string>& last_error);

}  // namespace yelt::brain

#pragma once
// The result of a task: the model's summary on success, otherwise why it ended.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "brain/artifact.hpp"

namespace yelt::brain {

struct TaskOutcome {
    std::string summary;
    bool success = false;
    std::uint32_t steps = 0;
    std::vector<Artifact> artifacts;            // in the order they were produced
    std::optional<std::string> transcript_ref;  // nothing fills it
    friend bool operator==(const TaskOutcome&, const TaskOutcome&) = default;
};

}  // namespace yelt::brain

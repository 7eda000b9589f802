#pragma once
// Where a task acts: this PC or a phone (a given one, or the agent loop's choice).

#include <cstdint>
#include <optional>
#include <string>

namespace yelt::brain {

enum class TargetKind : std::uint8_t { Phone, Desktop };

struct ExecTarget {
    TargetKind kind = TargetKind::Desktop;
    std::optional<std::string> device_id;  // only a phone named by device id carries one
    friend bool operator==(const ExecTarget&, const ExecTarget&) = default;
};

}  // namespace yelt::brain

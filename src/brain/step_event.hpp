#pragma once
// One step as the page sees it ("task://step"), and the smaller form a phone that started the
// task receives ("task.step", with a JPEG thumbnail instead of the full screenshot).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_value.hpp"
#include "desktop_io/action.hpp"

namespace yelt::brain {

inline constexpr std::string_view kPhaseActing = "acting";
inline constexpr std::string_view kPhaseWaitingConfirm = "waiting_confirm";
inline constexpr std::string_view kTaskStepEvent = "task://step";

struct StepEvent {
    std::string task_id;
    std::uint32_t step = 0;
    std::uint32_t max_steps = 0;
    std::string phase;
    std::optional<std::string> thought;
    json::Value action;
    std::string action_kind;
    std::optional<std::string> screenshot_b64;
    std::string foreground;
    std::optional<bool> ok;  // absent while waiting for a confirmation
    std::optional<std::string> error;
    std::optional<std::string> gate;
    friend bool operator==(const StepEvent&, const StepEvent&) = default;
};

struct StepThumbnail {
    std::string mime;  // always "image/jpeg"
    std::uint32_t w = 0;
    std::uint32_t h = 0;
    std::string b64;
    friend bool operator==(const StepThumbnail&, const StepThumbnail&) = default;
};

[[nodiscard]] StepEvent new_step_record(
    std::string_view task_id, std::uint32_t step, std::uint32_t max_steps, std::string_view phase,
    std::optional<std::string> thought, const json::Value& action_value,
    const desktop_io::Action& action, std::optional<std::string> screenshot_b64,
    std::string_view foreground, std::optional<bool> ok, std::optional<std::string> error,
    std::optional<std::string> gate);

// The twelve keys in declared order, absent values as null.
[[nodiscard]] std::string step_event_to_json(const StepEvent& event);
// Keys in byte order: b64, h, mime, w.
[[nodiscard]] json::Value step_thumbnail_to_value(const StepThumbnail& thumbnail);
// The "task.step" payload: step, max_steps, phase, thought (when there is one), action and
// screenshot_thumb (when one was made).
[[nodiscard]] json::Value step_frame_payload(const StepEvent& event,
                                             const std::optional<StepThumbnail>& thumbnail);

}  // namespace yelt::brain

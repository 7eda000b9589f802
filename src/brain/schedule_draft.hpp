#pragma once
// The model's reading of a request as a schedule, and its JSON forms: read strictly or as JSON5
// from the model's object (a repeated key refused), written back with every key present.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_record.hpp"

namespace yelt::brain {

struct ScheduleDraft {
    bool is_schedule = false;
    std::string task;                   // the task without its timing words
    std::optional<std::string> target;  // "phone", "desktop" or whatever the model wrote
    std::optional<std::string> date;    // "YYYY-MM-DD"
    std::optional<std::string> time;    // "HH:MM"
    std::optional<std::int64_t> in_minutes;
    std::optional<std::string> repeat;  // "once", "hourly", ... or whatever the model wrote
    std::optional<bool> autopilot;

    friend bool operator==(const ScheduleDraft&, const ScheduleDraft&) = default;
};

[[nodiscard]] const json::RecordSchema<ScheduleDraft>& schedule_draft_schema();

// The draft for a request that is not read as a schedule: the request itself as the task.
[[nodiscard]] ScheduleDraft fallback_draft(std::string_view request);

// Reads the model's object text as strict JSON, else as JSON5; only the field types are checked.
[[nodiscard]] std::expected<ScheduleDraft, std::string> read_schedule_draft(std::string_view text);

// One compact object with the eight keys in declared order, null for absent values.
[[nodiscard]] std::string schedule_draft_to_json(const ScheduleDraft& draft);

}  // namespace yelt::brain

#pragma once
// A stored request to run a task later (ScheduledTask), its repetition rule (Repeat) and the
// request that creates one (NewSchedule), with their JSON forms: the object form of the settings
// file and the page, and the key-sorted value form of the link.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_record.hpp"
#include "common/json_value.hpp"

namespace yelt::store {

inline constexpr std::string_view kStatusPending = "pending";
inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusDone = "done";
inline constexpr std::string_view kStatusFailed = "failed";

enum class RepeatKind : std::uint8_t { Once, Hourly, Daily, Weekdays, Weekly, EveryMinutes };

struct Repeat {
    RepeatKind kind = RepeatKind::Once;
    // Only for EveryMinutes; 0 for the other kinds.
    std::uint32_t minutes = 0;

    [[nodiscard]] static Repeat every_minutes(std::uint32_t minutes) {
        return {RepeatKind::EveryMinutes, minutes};
    }
    friend bool operator==(const Repeat&, const Repeat&) = default;
};

struct ScheduledTask {
    std::string id;
    std::string instruction;
    std::string target;
    bool autopilot = false;
    std::int64_t next_run_ms = 0;
    Repeat repeat;
    // One of the kStatus texts; any other text read from the file is kept as it is.
    std::string status;
    std::int64_t created_at = 0;
    std::optional<std::int64_t> last_run_ms;
    std::optional<std::string> last_result;
    std::optional<std::uint32_t> last_steps;
    std::uint32_t run_count = 0;
    std::optional<std::string> creator_device;

    friend bool operator==(const ScheduledTask&, const ScheduledTask&) = default;
};

struct NewSchedule {
    std::string instruction;
    std::string target;
    std::int64_t at_ms = 0;
    Repeat repeat;
    bool autopilot = false;

    friend bool operator==(const NewSchedule&, const NewSchedule&) = default;
};

// The kind's wire name: "once", "hourly", "daily", "weekdays", "weekly", "every_minutes".
[[nodiscard]] std::string_view repeat_kind_name(RepeatKind kind);
// The kind named exactly `name`, or the unknown-variant message listing the six names.
[[nodiscard]] std::expected<RepeatKind, std::string> repeat_kind_from_name(std::string_view name);

// A Repeat from its object form ({"kind": ..., "minutes": ...}, "kind" anywhere) or its array
// form (["every_minutes", 15]); any other value is refused.
[[nodiscard]] std::expected<Repeat, std::string> repeat_from_value(const json::Value& value);
[[nodiscard]] std::expected<Repeat, std::string> repeat_from_json(std::string_view text);
// The "repeat" value of a command's arguments.
[[nodiscard]] std::expected<Repeat, std::string> repeat_from_args(const json::Value& value);
// {"kind":"daily"} or {"kind":"every_minutes","minutes":30}.
[[nodiscard]] json::Value repeat_to_value(const Repeat& repeat);

[[nodiscard]] const json::RecordSchema<ScheduledTask>& scheduled_task_schema();
[[nodiscard]] const json::RecordSchema<NewSchedule>& new_schedule_schema();

// A deep copy: the scheduler works on copies and finds the stored schedule again by id.
[[nodiscard]] ScheduledTask clone_scheduled_task(const ScheduledTask& task);

// The compact object form (keys in declared order, absent values as null), appended to `out`.
void scheduled_task_to_json(const ScheduledTask& task, std::string& out);
// The link's form: a value whose objects keep their keys in byte order.
[[nodiscard]] json::Value scheduled_task_to_value(const ScheduledTask& task);
// The JSON array of the settings file's "scheduled" key; refused as a whole at the first bad
// schedule.
[[nodiscard]] std::expected<std::vector<ScheduledTask>, std::string> scheduled_tasks_from_json(
    std::string_view text);

}  // namespace yelt::store

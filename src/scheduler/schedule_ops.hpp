#pragma once
// The operations that change the stored list of schedules: create one, remove one, record the
// outcome of a run, and mend the schedules that an earlier run of the program left running. Each
// edits the list under the store lock and then saves; none of them tells the page or the phones.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/awaitable.hpp"
#include "store/scheduled_task.hpp"
#include "store/settings_store.hpp"

namespace yelt::scheduler {

inline constexpr std::string_view kIntervalTooShort = "interval must be at least 1 minute";
// The last result of a schedule whose run was cut short by the end of the program.
inline constexpr std::string_view kInterruptedResult =
    "interrupted: the program ended during the run";

// "unknown target '{}'" with the target exactly as received.
[[nodiscard]] std::string unknown_target_error(std::string_view target);

// Checks the request ("instruction is empty", "unknown target '{}'", "interval must be at least 1
// minute", in this order), appends a new pending schedule and saves. A failed save answers its
// text, but the schedule stays in the list in memory.
[[nodiscard]] asio::awaitable<std::expected<store::ScheduledTask, std::string>> add_schedule(
    std::shared_ptr<store::SettingsStore> store, store::NewSchedule request,
    std::optional<std::string> creator_device);

// Removes every schedule with this id and saves, also when none had it; true when the list got
// shorter, or the save's error text (the removal stays in memory).
[[nodiscard]] asio::awaitable<std::expected<bool, std::string>> remove_schedule(
    std::shared_ptr<store::SettingsStore> store, std::string id);

// Stores a run's outcome on the first schedule with the copy's id: a repeating schedule goes back
// to pending at its next slot after `now`, a once-schedule ends done or failed. A schedule removed
// meanwhile is left removed and nothing is saved; a failed save is ignored.
[[nodiscard]] asio::awaitable<void> record_schedule_run(std::shared_ptr<store::SettingsStore> store,
                                                        store::ScheduledTask copy, bool success,
                                                        std::string result, std::uint32_t steps,
                                                        std::int64_t now);

// Schedules still marked running when the program starts lost their run with the program: a
// repeating one becomes pending at its next slot after `now`, a once-schedule failed; both keep
// their run count and get the interrupted result. True when anything changed.
bool repair_interrupted_schedules(std::vector<store::ScheduledTask>& schedules, std::int64_t now);

}  // namespace yelt::scheduler

#pragma once
// When a repeating schedule is due next: fixed periods on the grid of its first due time, with
// "weekdays" skipping Saturdays and Sundays of this PC's local calendar.

#include <cstdint>
#include <limits>
#include <optional>

#include "store/scheduled_task.hpp"

namespace yelt::scheduler {

inline constexpr std::int64_t kMinuteMs = 60'000;
inline constexpr std::int64_t kHourMs = 3'600'000;
inline constexpr std::int64_t kDayMs = 86'400'000;
inline constexpr std::int64_t kWeekMs = 604'800'000;
// A due time past the end of the 64-bit range stays here: such a schedule is never due again.
inline constexpr std::int64_t kLatestDueMs = std::numeric_limits<std::int64_t>::max();

// The rule's fixed period in milliseconds; none for Once. A stored "every 0 minutes" counts as 1.
[[nodiscard]] std::optional<std::int64_t> repeat_period_ms(const store::Repeat& repeat);

// The weekday (0 Monday ... 6 Sunday) of the instant on this PC's local calendar, as the time
// zone in effect now sees it; none when the calendar cannot hold the instant.
[[nodiscard]] std::optional<int> local_weekday(std::int64_t unix_ms);

// The first slot of the schedule's grid (`due` + k × period, k >= 1) later than `now`, then, for
// "weekdays", moved on a day at a time while it falls on a local Saturday or Sunday. None for
// Once. Computed directly in checked 64-bit arithmetic: a result beyond the range saturates at
// kLatestDueMs. Daylight saving does not change the periods, so local clock times move with it.
[[nodiscard]] std::optional<std::int64_t> next_run_after(const store::Repeat& repeat,
                                                         std::int64_t due, std::int64_t now);

}  // namespace yelt::scheduler

#pragma once
// The long-lived task that runs scheduled tasks at their time: every 15 s it starts the earliest
// due schedule through the single task slot and the task runner, waits for the run and records its
// outcome. At start it mends the schedules that an earlier run of the program left running.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "brain/task_context.hpp"
#include "common/awaitable.hpp"

namespace yelt::scheduler {

inline constexpr std::string_view kSchedulerTarget = "yelt_desktop::scheduler";
inline constexpr std::chrono::seconds kTickInterval{15};

// "unknown target '{}' (expected phone|desktop)": a stored schedule's target, as the loop refuses
// it.
[[nodiscard]] std::string unknown_run_target_error(std::string_view target);

struct SchedulerOptions {
    // The pause before each tick, counted from the end of the previous tick's work.
    std::chrono::milliseconds pause = kTickInterval;
    // Unix milliseconds; empty: the wall clock.
    std::function<std::int64_t()> clock;
};

// Marks the schedules left running as interrupted (pending at their next slot, or failed), saves
// and broadcasts when any was; does nothing otherwise.
[[nodiscard]] asio::awaitable<void> repair_schedules_at_start(brain::TaskContext context,
                                                              std::int64_t now);

// One tick at the tick time `now`: picks the earliest due pending schedule (stored order among
// equal times), marks it running, runs it through the task slot and records the outcome, or puts
// it back to pending when another task holds the slot. False when nothing was due (then nothing
// is changed, saved or broadcast).
[[nodiscard]] asio::awaitable<bool> run_scheduler_tick(brain::TaskContext context,
                                                       std::int64_t now);

// Logs its start, mends interrupted schedules, then ticks after every pause, forever.
[[nodiscard]] asio::awaitable<void> run_scheduler(brain::TaskContext context,
                                                  SchedulerOptions options = {});

}  // namespace yelt::scheduler

/*
 * Creates, removes and updates the stored schedules. Each change is made on the store's scheduled
 * list under the lock from lock_store, which is released before save_store is awaited. After a
 * run, or at start for a schedule still marked running, next_run_after works from the schedule's
 * stored due time, so a repeating schedule stays on its grid and a once-schedule ends as done or
 * failed. repair_interrupted_schedules edits a list the caller already holds and saves nothing.
 */
#include "scheduler/schedule_ops.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "brain/begin_task.hpp"
#include "common/clock.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "scheduler/next_run.hpp"

namespace yelt::scheduler {

namespace {

// Returns a pointer into the vector, valid only while the caller holds the lock and the list is
// not resized.
store::ScheduledTask* find_schedule(std::vector<store::ScheduledTask>& schedules,
                                    std::string_view id) {
    auto it = std::find_if(schedules.begin(), schedules.end(),
                           [id](const store::ScheduledTask& task) { return task.id == id; });
    return it == schedules.end() ? nullptr : &*it;
}

}  // namespace

std::string unknown_target_error(std::string_view target) {
    return fmt::format("unknown target '{}'", target);
}

asio::awaitable<std::expected<store::ScheduledTask, std::string>> add_schedule(
    std::shared_ptr<store::SettingsStore> store, store::NewSchedule request,
    std::optional<std::string> creator_device) {
    // The trimmed text is what gets stored, so "  open mail " is saved as "open mail", and text
    // that is only whitespace counts as empty.
    const std::string_view instruction = text::trim(request.instruction);
    if (instruction.empty()) co_return std::unexpected(std::string(brain::kInstructionEmpty));
    if (request.target != "desktop" && request.target != "phone")
        co_return std::unexpected(unknown_target_error(request.target));
    // Only EveryMinutes checks its count; the other kinds never read minutes.
    if (request.repeat.kind == store::RepeatKind::EveryMinutes && request.repeat.minutes == 0)
        co_return std::unexpected(std::string(kIntervalTooShort));

    store::ScheduledTask task;
    task.id = uuid::new_uuid_v4();
    task.instruction = std::string(instruction);
    task.target = std::move(request.target);
    task.autopilot = request.autopilot;
    // at_ms is stored unchecked, so a time already past is due at the scheduler's next tick.
    task.next_run_ms = request.at_ms;
    task.repeat = request.repeat;
    task.status = std::string(store::kStatusPending);
    task.created_at = static_cast<std::int64_t>(now_ms());
    task.creator_device = std::move(creator_device);
    {
        auto data = store::lock_store(*store);
        // An entry with the same id is overwritten in place, so the list never holds the id twice.
        if (auto* same = find_schedule(data->scheduled, task.id))
            *same = store::clone_scheduled_task(task);
        else
            data->scheduled.push_back(store::clone_scheduled_task(task));
    }
    // The lock's scope has ended, so the coroutine never suspends while holding it.
    auto saved = co_await store::save_store(store);
    if (!saved) co_return std::unexpected(std::move(saved).error());
    co_return task;
}

asio::awaitable<std::expected<bool, std::string>> remove_schedule(
    std::shared_ptr<store::SettingsStore> store, std::string id) {
    bool removed = false;
    {
        auto data = store::lock_store(*store);
        // erase_if returns how many entries it removed, and every entry with this id goes.
        removed = std::erase_if(data->scheduled, [&id](const store::ScheduledTask& task) {
                      return task.id == id;
                  }) > 0;
    }
    auto saved = co_await store::save_store(store);
    if (!saved) co_return std::unexpected(std::move(saved).error());
    co_return removed;
}

asio::awaitable<void> record_schedule_run(std::shared_ptr<store::SettingsStore> store,
                                          store::ScheduledTask copy, bool success,
                                          std::string result, std::uint32_t steps,
                                          std::int64_t now) {
    // Works from the slot the schedule was due at, not from when it ran. For example, hourly with
    // due 0 and now 7,300,000 ms gives k = 7,300,000 / 3,600,000 + 1 = 3, so next is 10,800,000;
    // the slots missed while it ran are skipped, not replayed.
    const auto next = next_run_after(copy.repeat, copy.next_run_ms, now);
    {
        auto data = store::lock_store(*store);
        store::ScheduledTask* task = find_schedule(data->scheduled, copy.id);
        if (!task) co_return;  // removed while it ran
        task->last_result = std::move(result);
        task->last_steps = steps;
        // Saturates like every other counter here, rather than wrapping to 0.
        if (task->run_count < UINT32_MAX) ++task->run_count;
        if (next) {
            task->status = std::string(store::kStatusPending);
            task->next_run_ms = *next;
        } else {
            // Once has no period, so next is empty and success alone decides the final status.
            task->status = std::string(success ? store::kStatusDone : store::kStatusFailed);
        }
    }
    auto saved = co_await store::save_store(store);
    (void)saved;  // the change stays in memory and reaches the file with the next save
}

bool repair_interrupted_schedules(std::vector<store::ScheduledTask>& schedules, std::int64_t now) {
    bool changed = false;
    for (auto& task : schedules) {
        // Only running schedules are touched; the last run time stays as it was.
        if (task.status != store::kStatusRunning) continue;
        changed = true;
        task.last_result = std::string(kInterruptedResult);
        if (auto next = next_run_after(task.repeat, task.next_run_ms, now)) {
            task.status = std::string(store::kStatusPending);
            task.next_run_ms = *next;
        } else {
            task.status = std::string(store::kStatusFailed);
        }
    }
    return changed;
}

}  // namespace yelt::scheduler

#include "scheduler/scheduler_loop.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "brain/begin_task.hpp"
#include "brain/task_runner.hpp"
#include "common/clock.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "scheduler/schedule_broadcast.hpp"
#include "scheduler/schedule_ops.hpp"
#include "store/settings_store.hpp"

namespace yelt::scheduler {

namespace {

void broadcast(const brain::TaskContext& context) {
    broadcast_schedules(context.ui, *context.store, *context.link);
}

// The earliest due pending schedule; among equal due times the first stored.
std::optional<store::ScheduledTask> pick_due(const std::vector<store::ScheduledTask>& schedules,
                                             std::int64_t now) {
    const store::ScheduledTask* picked = nullptr;
    for (const auto& task : schedules) {
        if (task.status != store::kStatusPending || task.next_run_ms > now) continue;
        if (!picked || task.next_run_ms < picked->next_run_ms) picked = &task;
    }
    if (!picked) return std::nullopt;
    return store::clone_scheduled_task(*picked);
}

// Sets the status (and, when given, the last run time) of the first stored schedule with this id;
// false when it is gone.
bool mark(store::SettingsStore& store, std::string_view id, std::string_view status,
          std::optional<std::int64_t> last_run_ms) {
    auto data = store::lock_store(store);
    for (auto& task : data->scheduled) {
        if (task.id != id) continue;
        task.status = std::string(status);
        if (last_run_ms) task.last_run_ms = *last_run_ms;
        return true;
    }
    return false;
}

// Puts the status, next run and last run time of the stored schedule back as `before` had them;
// false when it is gone.
bool restore(store::SettingsStore& store, const store::ScheduledTask& before) {
    auto data = store::lock_store(store);
    for (auto& task : data->scheduled) {
        if (task.id != before.id) continue;
        task.status = before.status;
        task.next_run_ms = before.next_run_ms;
        task.last_run_ms = before.last_run_ms;
        return true;
    }
    return false;
}

std::int64_t wall_clock() {
    return static_cast<std::int64_t>(now_ms());
}

}  // namespace

std::string unknown_run_target_error(std::string_view target) {
    return fmt::format("unknown target '{}' (expected phone|desktop)", target);
}

asio::awaitable<void> repair_schedules_at_start(brain::TaskContext context, std::int64_t now) {
    bool changed = false;
    {
        auto data = store::lock_store(*context.store);
        changed = repair_interrupted_schedules(data->scheduled, now);
    }
    if (!changed) co_return;
    auto saved = co_await store::save_store(context.store);
    (void)saved;  // kept in memory; the next successful save writes it
    broadcast(context);
}

asio::awaitable<bool> run_scheduler_tick(brain::TaskContext context, std::int64_t now) {
    auto due = pick_due(store::list_scheduled(*context.store), now);
    if (!due) co_return false;
    const store::ScheduledTask copy = std::move(*due);

    std::exception_ptr not_started;
    try {
        if (mark(*context.store, copy.id, store::kStatusRunning, now)) {
            auto saved = co_await store::save_store(context.store);
            (void)saved;
        }
        broadcast(context);
        log::info(kSchedulerTarget, "scheduler: running task",
                  {log::display("id", copy.id), log::display("target", copy.target)});
    } catch (...) {
        not_started = std::current_exception();
    }
    if (not_started) {
        // Marked "running" but never started: left so, it would not be tried again before the
        // program's next start.
        if (restore(*context.store, copy)) {
            auto saved = co_await store::save_store(context.store);
            (void)saved;
        }
        std::rethrow_exception(not_started);
    }

    std::optional<std::string> refused;
    std::optional<brain::TargetKind> kind;
    if (copy.target == "desktop")
        kind = brain::TargetKind::Desktop;
    else if (copy.target == "phone")
        kind = brain::TargetKind::Phone;
    else
        refused = unknown_run_target_error(copy.target);
    if (!refused && text::trim(copy.instruction).empty())
        refused = std::string(brain::kInstructionEmpty);

    std::shared_ptr<brain::RunningTask> running;
    const std::string task_id = uuid::new_uuid_v4();
    // Only the slot's own refusal means busy: a stored target or instruction may hold any words.
    bool busy = false;
    if (!refused) {
        auto taken = brain::ensure_no_running_task(*context.current_task, task_id);
        if (taken) {
            running = std::move(*taken);
        } else {
            busy = true;
            refused = std::move(taken).error();
        }
    }

    if (running) {
        brain::LoopParams params{task_id, copy.instruction, brain::ExecTarget{*kind, {}},
                                 0,       copy.autopilot,   copy.creator_device};
        auto run = brain::run_task(context, std::move(running), std::move(params));
        brain::TaskOutcome outcome = co_await std::move(run);
        auto record = record_schedule_run(context.store, copy, outcome.success,
                                          std::move(outcome.summary), outcome.steps, now);
        co_await std::move(record);
    } else if (busy) {
        // A busy slot is no failure of the schedule: it stays due for the next tick.
        if (mark(*context.store, copy.id, store::kStatusPending, std::nullopt)) {
            auto saved = co_await store::save_store(context.store);
            (void)saved;
        }
    } else {
        auto record = record_schedule_run(context.store, copy, false, std::move(*refused), 0, now);
        co_await std::move(record);
    }
    broadcast(context);
    co_return true;
}

asio::awaitable<void> run_scheduler(brain::TaskContext context, SchedulerOptions options) {
    if (!options.clock) options.clock = wall_clock;
    log::info(kSchedulerTarget,
              fmt::format("scheduler loop started (tick {}s)",
                          std::chrono::duration_cast<std::chrono::seconds>(options.pause).count()));
    try {
        auto repair = repair_schedules_at_start(context, options.clock());
        co_await std::move(repair);
    } catch (const std::exception& e) {
        log::error(kSchedulerTarget,
                   fmt::format("scheduler: repair at start failed: {}", e.what()));
    } catch (...) {
        log::error(kSchedulerTarget, "scheduler: repair at start failed: unknown exception");
    }

    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        // A fresh pause each time: the next tick comes a full pause after this one's work ended.
        timer.expires_after(options.pause);
        co_await timer.async_wait(asio::use_awaitable);
        // One failing tick must not end the loop for the rest of the run.
        try {
            auto tick = run_scheduler_tick(context, options.clock());
            (void)co_await std::move(tick);
        } catch (const std::exception& e) {
            log::error(kSchedulerTarget, fmt::format("scheduler: tick failed: {}", e.what()));
        } catch (...) {
            log::error(kSchedulerTarget, "scheduler: tick failed: unknown exception");
        }
    }
}

}  // namespace yelt::scheduler

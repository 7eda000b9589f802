#include "brain/task_runner.hpp"

#include <fmt/format.h>

#include <exception>
#include <utility>

#include "common/clock.hpp"
#include "common/heap_memory.hpp"
#include "common/json_writer.hpp"
#include "common/log.hpp"
#include "common/run_blocking.hpp"
#include "common/spawn.hpp"
#include "link/link_state.hpp"
#include "link/wire_frame.hpp"
#include "store/history_log.hpp"
#include "store/pairing.hpp"
#include "store/settings_store.hpp"

namespace yelt::brain {

namespace {

constexpr std::string_view kStatusDone = "done";
constexpr std::string_view kStatusCancelled = "cancelled";
constexpr std::string_view kStatusFailed = "failed";

// The paired device's name, or the id itself without a store.
std::string device_name(const TaskContext& context, const std::string& device_id) {
    if (!context.store) return device_id;
    return store::paired_device_name(*context.store, device_id);
}

// The target reads "desktop" only for TargetKind::Desktop and "phone" for any other kind, and
// without an origin the entry names this desktop. The end time is taken when the entry is built,
// and artifacts are kept by name only.
store::HistoryEntry history_entry(const TaskContext& context, const LoopParams& params,
                                  const TaskOutcome& outcome, std::string_view status,
                                  std::int64_t started_at) {
    store::HistoryEntry entry;
    entry.id = params.task_id;
    entry.at = started_at;
    entry.ended = static_cast<std::int64_t>(now_ms());
    entry.instruction = params.instruction;
    entry.target = params.target.kind == TargetKind::Desktop ? "desktop" : "phone";
    if (params.target.device_id) {
        entry.target_device = device_name(context, *params.target.device_id);
        entry.target_device_id = *params.target.device_id;
    }
    entry.origin =
        params.origin ? device_name(context, *params.origin) : std::string(store::kThisDesktop);
    entry.origin_id = params.origin;
    entry.status = std::string(status);
    entry.summary = outcome.summary;
    entry.steps = outcome.steps;
    for (const auto& artifact : outcome.artifacts)
        entry.artifacts.push_back(artifact.name);
    return entry;
}

asio::awaitable<void> append_entry(std::shared_ptr<store::HistoryLog> history,
                                   store::HistoryEntry entry) {
    // Without a history log nothing is written; otherwise the append runs on the blocking pool
    // with the entry moved into the job.
    if (!history) co_return;
    auto job = [history, entry = std::move(entry)]() { store::append_history(*history, entry); };
    co_await async::run_blocking(std::move(job));
}

void emit(const TaskContext& context, std::string_view event, std::string payload) {
    // Without a UI dispatcher the event is dropped.
    if (!context.ui) return;
    auto emitted = context.ui->emit_page_event(event, std::move(payload));
    (void)emitted;  // a page that is gone misses the event
}

// The history entry and the origin phone's "task.result"; failures here never reach the task.
asio::awaitable<void> record_end(TaskContext context, std::shared_ptr<RunningTask> task,
                                 LoopParams params, TaskOutcome outcome, std::int64_t started_at) {
    std::string_view status = kStatusDone;
    // Success always records done, even if cancellation was requested; otherwise the cancel flag
    // picks cancelled over failed.
    if (!outcome.success) status = task->cancel.is_cancelled() ? kStatusCancelled : kStatusFailed;
    auto entry = history_entry(context, params, outcome, status, started_at);
    co_await append_entry(context.history, std::move(entry));

    // Only a task a phone asked for gets a reply, addressed from this device's id to that phone
    // and carrying the task id.
    if (params.origin && context.link) {
        auto frame = link::new_wire_frame(context.link->own_device_id(), *params.origin,
                                          link::MsgKind::TaskResult, params.task_id,
                                          task_result_payload(outcome));
        auto sent = co_await link::send_when_room(context.link, *params.origin, std::move(frame));
        (void)sent;  // the phone may be gone; the result is not kept for it
    }
}

// An idle program keeps neither a screen's worth of pixels nor the heap a task used: the next
// task's first look makes the buffers again, at the cost of one frame's page faults.
asio::awaitable<void> release_task_memory(std::shared_ptr<TaskDesktop> desktop) {
    auto job = [desktop = std::move(desktop)] {
        // A null desktop skips the screen buffers, yet the free heap is still returned.
        if (desktop) desktop->ports.observer.release_buffers();
        heap_memory::return_free_memory();
    };
    try {
        co_await async::run_blocking(std::move(job));
    } catch (...) {
        // kept until the next task: only memory
    }
}

}  // namespace

// Keys are written in a fixed order, and each artifact goes through write_artifact inside the
// array.
std::string done_payload_json(std::string_view task_id, const TaskOutcome& outcome) {
    json::Writer w;
    w.begin_object();
    w.key("task_id");
    w.string(task_id);
    w.key("success");
    w.boolean(outcome.success);
    w.key("summary");
    w.string(outcome.summary);
    w.key("steps_used");
    w.uint64(outcome.steps);
    w.key("artifacts");
    w.begin_array();
    for (const auto& artifact : outcome.artifacts)
        write_artifact(w, artifact);
    w.end_array();
    w.end_object();
    return w.take();
}

json::Value task_result_payload(const TaskOutcome& outcome) {
    json::Array artifacts;
    for (const auto& artifact : outcome.artifacts)
        artifacts.push_back(artifact_to_value(artifact));
    // transcript_ref is sent as null whatever the outcome holds.
    return json::Object{{"success", outcome.success},
                        {"summary", outcome.summary},
                        {"steps_used", std::uint64_t{outcome.steps}},
                        {"transcript_ref", json::Value()},
                        {"artifacts", json::Value(std::move(artifacts))}};
}

asio::awaitable<TaskOutcome> run_task(TaskContext context, std::shared_ptr<RunningTask> task,
                                      LoopParams params) {
    const auto started_at = static_cast<std::int64_t>(now_ms());
    // The step counter is shared with agent_loop through a pointer, so it can still be read when
    // the loop throws and yields no outcome.
    auto steps = std::make_shared<std::uint32_t>(0);

    // Starts as an error with empty text. The loop's result replaces it, and a caught exception
    // replaces it again below.
    std::expected<TaskOutcome, std::string> ended = std::unexpected(std::string());
    std::string failure;
    try {
        auto loop = agent_loop(context, task, params, steps);
        ended = co_await std::move(loop);
    } catch (...) {
        failure = async::describe_failure(std::current_exception());
    }
    if (!failure.empty()) ended = std::unexpected(fmt::format("task failed: {}", failure));

    // From here on a new task may start, while this one is still being reported.
    task->finished.store(true);

    TaskOutcome outcome;
    if (ended) {
        outcome = std::move(*ended);
    } else {
        // Without an outcome, the error text becomes the summary, success stays false and the
        // steps come from the shared counter.
        outcome.summary = std::move(ended).error();
        outcome.steps = *steps;
    }

    if (outcome.success) {
        log::info(kBrainTarget, "task completed",
                  {log::display("task_id", params.task_id), log::value("steps", outcome.steps)});
    } else {
        log::warn(kBrainTarget, "task ended without success",
                  {log::display("task_id", params.task_id), log::value("steps", outcome.steps),
                   log::text("reason", outcome.summary)});
        // The error event carries the task id and the same text as the summary.
        json::Value error(json::Object{{"task_id", params.task_id}, {"message", outcome.summary}});
        emit(context, kTaskErrorEvent, json::to_string(error));
    }
    emit(context, kTaskDoneEvent, done_payload_json(params.task_id, outcome));
    // release_task_memory swallows its own failures, so the recording below still runs.
    auto releasing = release_task_memory(context.desktop);
    co_await std::move(releasing);

    try {
        auto recording = record_end(context, task, params, outcome, started_at);
        co_await std::move(recording);
    } catch (...) {
        // A failed history write or phone reply is only logged; the outcome is returned
        // regardless.
        log::warn(kBrainTarget, "task end not recorded",
                  {log::display("task_id", params.task_id),
                   log::text("error", async::describe_failure(std::current_exception()))});
    }
    co_return outcome;
}

}  // namespace yelt::brain

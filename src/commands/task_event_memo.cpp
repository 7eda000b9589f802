/*
 * Wraps the page's dispatcher so that every event still goes through, while the step, confirm and
 * done events of the current task are remembered. Each of those payloads is parsed for its task_id
 * and phase. An event from a new id discards the memory of the old task, and the done event for
 * the remembered id discards it too. replay sends the kept step and then the kept confirmation to
 * the page again. confirmation_answered drops the kept confirmation for a given question number.
 * One mutex guards the memory, and it stays held while each event is handed on.
 */
#include "commands/task_event_memo.hpp"

#include <utility>

#include "brain/confirmation.hpp"
#include "brain/step_event.hpp"
#include "brain/task_runner.hpp"
#include "common/json_reader.hpp"

namespace yelt::commands {

namespace {

struct TaskFields {
    std::string task_id;
    std::string phase;
};

// The two fields the memo goes by; empty texts when the payload has none.
TaskFields task_fields(std::string_view payload_json) {
    TaskFields fields;
    // A payload that does not parse, or fields that are not strings, leave empty texts, and an
    // empty id is then compared like any other id.
    auto value = json::parse(payload_json);
    if (!value) return fields;
    if (const auto* id = value->find("task_id"); id && id->as_string())
        fields.task_id = *id->as_string();
    if (const auto* phase = value->find("phase"); phase && phase->as_string())
        fields.phase = *phase->as_string();
    return fields;
}

}  // namespace

TaskEventMemo::TaskEventMemo(std::shared_ptr<platform::UiDispatcher> page)
    : page_(std::move(page)) {}

std::expected<void, std::string> TaskEventMemo::emit_page_event(std::string_view event,
                                                                std::string payload_json) {
    std::scoped_lock lock(mutex_);
    bool step = event == brain::kTaskStepEvent;
    bool confirm = event == brain::kTaskConfirmEvent;
    bool done = event == brain::kTaskDoneEvent;
    if (step || confirm || done) {
        auto fields = task_fields(payload_json);
        if (done) {
            // A done event for any other task leaves the memory alone.
            if (fields.task_id == task_id_) {
                task_id_.clear();
                step_.reset();
                confirm_.reset();
                confirms_ = 0;
            }
        } else {
            if (fields.task_id != task_id_) {
                task_id_ = fields.task_id;
                step_.reset();
                confirm_.reset();
                confirms_ = 0;
            }
            if (confirm) {
                confirm_ = payload_json;
                // A task's first question makes confirms_ 1.
                ++confirms_;
            } else {
                step_ = payload_json;
                // The step that waits for the answer comes with the confirmation; any later one
                // means it was answered.
                if (fields.phase != brain::kPhaseWaitingConfirm) confirm_.reset();
            }
        }
    }
    return page_->emit_page_event(event, std::move(payload_json));
}

double TaskEventMemo::device_pixel_ratio() const {
    return page_->device_pixel_ratio();
}

void TaskEventMemo::confirmation_answered(std::string_view task_id, std::uint64_t request) {
    std::scoped_lock lock(mutex_);
    if (task_id == task_id_ && request == confirms_) confirm_.reset();
}

void TaskEventMemo::replay() {
    std::scoped_lock lock(mutex_);
    // Errors from the emit calls are ignored here.
    if (step_) (void)page_->emit_page_event(brain::kTaskStepEvent, *step_);
    if (confirm_) (void)page_->emit_page_event(brain::kTaskConfirmEvent, *confirm_);
}

}  // namespace yelt::commands

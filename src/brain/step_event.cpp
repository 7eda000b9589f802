/*
 * Builds the StepEvent record for one agent step and serialises it in two ways. step_event_to_json
 * writes every field, with nulls, for the page. step_frame_payload builds a smaller json::Value
 * for the phone, with the thumbnail nested under screenshot_thumb. new_step_record copies its
 * arguments and adds action_kind from the action's name.
 */
#include "brain/step_event.hpp"

#include "common/json_writer.hpp"

namespace yelt::brain {
namespace {

// The key is written even when the value is absent, so the page always sees the same set of keys.
void optional_text(json::Writer& w, std::string_view key, const std::optional<std::string>& s) {
    w.key(key);
    if (s) {
        w.string(*s);
    } else {
        w.null();
    }
}

}  // namespace

StepEvent new_step_record(std::string_view task_id, std::uint32_t step, std::uint32_t max_steps,
                          std::string_view phase, std::optional<std::string> thought,
                          const json::Value& action_value, const desktop_io::Action& action,
                          std::optional<std::string> screenshot_b64, std::string_view foreground,
                          std::optional<bool> ok, std::optional<std::string> error,
                          std::optional<std::string> gate) {
    // The action arrives twice: action_value is stored as given, while action supplies only its
    // name for action_kind.
    return StepEvent{std::string(task_id),
                     step,
                     max_steps,
                     std::string(phase),
                     std::move(thought),
                     action_value,
                     std::string(desktop_io::action_name(action)),
                     std::move(screenshot_b64),
                     std::string(foreground),
                     ok,
                     std::move(error),
                     std::move(gate)};
}

std::string step_event_to_json(const StepEvent& e) {
    // Written key by key, so the output follows the struct's declared order.
    json::Writer w;
    w.begin_object();
    w.key("task_id");
    w.string(e.task_id);
    w.key("step");
    w.uint64(e.step);
    w.key("max_steps");
    w.uint64(e.max_steps);
    w.key("phase");
    w.string(e.phase);
    optional_text(w, "thought", e.thought);
    w.key("action");
    w.value(e.action);
    w.key("action_kind");
    w.string(e.action_kind);
    optional_text(w, "screenshot_b64", e.screenshot_b64);
    w.key("foreground");
    w.string(e.foreground);
    w.key("ok");
    // Null while a step waits for confirmation; true or false once the step has run.
    if (e.ok) {
        w.boolean(*e.ok);
    } else {
        w.null();
    }
    optional_text(w, "error", e.error);
    optional_text(w, "gate", e.gate);
    w.end_object();
    return w.take();
}

json::Value step_thumbnail_to_value(const StepThumbnail& t) {
    return json::Object{{"mime", t.mime}, {"w", t.w}, {"h", t.h}, {"b64", t.b64}};
}

json::Value step_frame_payload(const StepEvent& e, const std::optional<StepThumbnail>& thumbnail) {
    // task_id, foreground, ok, error, gate and the full screenshot never reach the phone. thought
    // and screenshot_thumb are left out when absent rather than written as null, unlike in
    // step_event_to_json.
    json::Object o{
        {"step", e.step}, {"max_steps", e.max_steps}, {"phase", e.phase}, {"action", e.action}};
    if (e.thought) o.emplace("thought", *e.thought);
    if (thumbnail) o.emplace("screenshot_thumb", step_thumbnail_to_value(*thumbnail));
    return json::Value(std::move(o));
}

}  // namespace yelt::brain

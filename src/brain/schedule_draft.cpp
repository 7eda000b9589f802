/*
 * Holds the one schema that reads and writes a ScheduleDraft, and the operations built on it: the
 * fallback draft, reading model text and writing JSON. Reading tries the strict parser first and
 * JSON5 only when that fails, so well-formed JSON never reaches the looser reader.
 */
#include "brain/schedule_draft.hpp"

namespace yelt::brain {

const json::RecordSchema<ScheduleDraft>& schedule_draft_schema() {
    using json::field;
    // Built once on first call. Only is_schedule and task are marked or_default; the other six
    // fields are optionals.
    static const json::RecordSchema<ScheduleDraft> schema{
        "struct ScheduleDraft",
        {
            field("is_schedule", &ScheduleDraft::is_schedule).or_default(),
            field("task", &ScheduleDraft::task).or_default(),
            field("target", &ScheduleDraft::target),
            field("date", &ScheduleDraft::date),
            field("time", &ScheduleDraft::time),
            field("in_minutes", &ScheduleDraft::in_minutes),
            field("repeat", &ScheduleDraft::repeat),
            field("autopilot", &ScheduleDraft::autopilot),
        }};
    return schema;
}

ScheduleDraft fallback_draft(std::string_view request) {
    // Every optional stays empty and is_schedule stays false, so this draft reads as no schedule.
    ScheduleDraft draft;
    draft.task = std::string(request);
    return draft;
}

std::expected<ScheduleDraft, std::string> read_schedule_draft(std::string_view text) {
    auto strict = schedule_draft_schema().from_text(text);
    // A strict success is returned at once; when both reads fail, the caller sees the JSON5 error,
    // not the strict one.
    if (strict) return strict;
    return schedule_draft_schema().from_json5(text);
}

std::string schedule_draft_to_json(const ScheduleDraft& draft) {
    return schedule_draft_schema().to_string(draft);
}

}  // namespace yelt::brain

/*
 * Converts schedules and their repetition rule between structs and JSON. A Repeat is read from a
 * tagged object or from an array whose first element is the kind; both paths read the kind through
 * kind_from_value and read minutes only for EveryMinutes. Text input is wrapped in brackets and
 * read as a one-field record through a record schema, so the record reader's rules, such as
 * refusing duplicate keys, apply to it. Writing goes through the same schemas, and repeat_to_value
 * emits "minutes" only for EveryMinutes, so what is written reads back to the same Repeat.
 */
#include "store/scheduled_task.hpp"

#include <array>

#include "common/json_errors.hpp"
#include "common/json_reader.hpp"
#include "common/json_writer.hpp"

namespace yelt::store {
namespace {

// The order must match RepeatKind's enumerators: repeat_kind_name indexes this array by the enum's
// value, and repeat_kind_from_name casts the found index back, so index 5 is both "every_minutes"
// and EveryMinutes.
constexpr std::array<std::string_view, 6> kKindNames{"once",     "hourly", "daily",
                                                     "weekdays", "weekly", "every_minutes"};
constexpr std::string_view kRepeatExpected = "internally tagged enum Repeat";
constexpr std::string_view kEveryMinutesExpected = "struct variant Repeat::EveryMinutes";
constexpr std::string_view kEveryMinutesPositional =
    "struct variant Repeat::EveryMinutes with 1 element";

// A nonnegative integer above UINT32_MAX, such as 4294967296, is refused as an invalid value, and
// so is a negative integer; any other kind of value is refused as an invalid type.
std::expected<std::uint32_t, std::string> read_minutes(const json::Value& value) {
    if (auto n = value.as_u64()) {
        if (*n <= UINT32_MAX) return static_cast<std::uint32_t>(*n);
        return std::unexpected(json::invalid_value(json::describe(value), "u32"));
    }
    if (value.type() == json::Value::Type::NegInt)
        return std::unexpected(json::invalid_value(json::describe(value), "u32"));
    return std::unexpected(json::invalid_type(json::describe(value), "u32"));
}

// The "minutes" field of EveryMinutes: from the rest of the tagged object, or from the values
// after the kind in the array form.
std::expected<std::uint32_t, std::string> every_minutes_from_object(const json::Value& object) {
    const json::Value* minutes = object.find("minutes");
    if (!minutes) return std::unexpected(json::missing_field("minutes"));
    return read_minutes(*minutes);
}

// Lengths count the values after the kind: ["every_minutes"] reports length 0 against one expected
// element, and ["every_minutes", 15, 1] reports length 2.
std::expected<std::uint32_t, std::string> every_minutes_from_values(const json::Array& values) {
    // values[0] is the kind.
    if (values.size() < 2) return std::unexpected(json::invalid_length(0, kEveryMinutesPositional));
    if (values.size() > 2)
        return std::unexpected(json::invalid_length(values.size() - 1, "fewer elements in array"));
    return read_minutes(values[1]);
}

std::expected<RepeatKind, std::string> kind_from_value(const json::Value& value) {
    const std::string* name = value.as_string();
    if (!name)
        return std::unexpected(json::invalid_type(json::describe(value), "variant identifier"));
    return repeat_kind_from_name(*name);
}

// Both callers return early for the other kinds, so this is reached only with EveryMinutes, where
// a failed minutes read becomes the error.
std::expected<Repeat, std::string> finish(RepeatKind kind,
                                          std::expected<std::uint32_t, std::string> minutes) {
    if (kind != RepeatKind::EveryMinutes) return Repeat{kind, 0};
    if (!minutes) return std::unexpected(std::move(minutes).error());
    return Repeat::every_minutes(*minutes);
}

const json::CustomRule<Repeat>& repeat_schema() {
    // A function-local static is built once on first use; C++ makes that first initialisation
    // thread-safe.
    static const json::CustomRule<Repeat> schema{repeat_from_value, repeat_to_value};
    return schema;
}

}  // namespace

std::string_view repeat_kind_name(RepeatKind kind) {
    // There is no bounds check: `kind` must be one of the six enumerators.
    return kKindNames[static_cast<std::size_t>(kind)];
}

std::expected<RepeatKind, std::string> repeat_kind_from_name(std::string_view name) {
    for (std::size_t i = 0; i < kKindNames.size(); ++i)
        if (kKindNames[i] == name) return static_cast<RepeatKind>(i);
    return std::unexpected(json::unknown_variant(name, kKindNames));
}

std::expected<Repeat, std::string> repeat_from_value(const json::Value& value) {
    if (value.is_object()) {
        const json::Value* tag = value.find("kind");
        if (!tag) return std::unexpected(json::missing_field("kind"));
        auto kind = kind_from_value(*tag);
        if (!kind) return std::unexpected(std::move(kind).error());
        // A "minutes" key on any other kind is ignored, and the Repeat gets 0, so only
        // EveryMinutes ever carries minutes.
        if (*kind != RepeatKind::EveryMinutes) return Repeat{*kind, 0};
        return finish(*kind, every_minutes_from_object(value));
    }
    if (const json::Array* values = value.as_array()) {
        // An empty array has no kind to read and is refused as length 0.
        if (values->empty()) return std::unexpected(json::invalid_length(0, kRepeatExpected));
        auto kind = kind_from_value(values->front());
        if (!kind) return std::unexpected(std::move(kind).error());
        if (*kind != RepeatKind::EveryMinutes) return Repeat{*kind, 0};
        return finish(*kind, every_minutes_from_values(*values));
    }
    // Strings, numbers, booleans and null are refused, so a bare "daily" is not accepted.
    return std::unexpected(json::invalid_type(json::describe(value), kRepeatExpected));
}

namespace {

// The value's text as a one-field record in array form, so that a value is read with the record
// reader's rules (duplicate keys refused) without a second reader.
std::string as_single_value_record(std::string_view text) {
    // For example, {"kind":"daily"} becomes [{"kind":"daily"}], which the RepeatHolder schema
    // reads positionally as its single "repeat" field.
    std::string wrapped;
    wrapped.reserve(text.size() + 2);
    wrapped += '[';
    wrapped += text;
    wrapped += ']';
    return wrapped;
}

struct RepeatHolder {
    Repeat repeat;
};

const json::RecordSchema<RepeatHolder>& repeat_holder_schema() {
    static const json::RecordSchema<RepeatHolder> schema{
        "struct RepeatHolder", {json::field("repeat", &RepeatHolder::repeat, repeat_schema())}};
    return schema;
}

}  // namespace

std::expected<Repeat, std::string> repeat_from_json(std::string_view text) {
    // A plain parse would let the last of a repeated key win; the record reader refuses it.
    auto holder = repeat_holder_schema().from_text(as_single_value_record(text));
    if (!holder) return std::unexpected(std::move(holder).error());
    return holder->repeat;
}

std::expected<Repeat, std::string> repeat_from_args(const json::Value& value) {
    return repeat_from_value(value);
}

json::Value repeat_to_value(const Repeat& repeat) {
    json::Object object{{"kind", json::Value(repeat_kind_name(repeat.kind))}};
    // "minutes" is written only for EveryMinutes, which mirrors the reader ignoring it for the
    // other kinds.
    if (repeat.kind == RepeatKind::EveryMinutes) object.emplace("minutes", repeat.minutes);
    return json::Value(std::move(object));
}

const json::RecordSchema<ScheduledTask>& scheduled_task_schema() {
    using json::field;
    // The fields marked or_default may be absent from the text and then keep their defaults:
    // autopilot false, repeat Once, run_count 0.
    static const json::RecordSchema<ScheduledTask> schema{
        "struct ScheduledTask",
        {
            field("id", &ScheduledTask::id),
            field("instruction", &ScheduledTask::instruction),
            field("target", &ScheduledTask::target),
            field("autopilot", &ScheduledTask::autopilot).or_default(),
            field("next_run_ms", &ScheduledTask::next_run_ms),
            field("repeat", &ScheduledTask::repeat, repeat_schema()).or_default(),
            field("status", &ScheduledTask::status),
            field("created_at", &ScheduledTask::created_at),
            field("last_run_ms", &ScheduledTask::last_run_ms),
            field("last_result", &ScheduledTask::last_result),
            field("last_steps", &ScheduledTask::last_steps),
            field("run_count", &ScheduledTask::run_count).or_default(),
            field("creator_device", &ScheduledTask::creator_device),
        }};
    return schema;
}

const json::RecordSchema<NewSchedule>& new_schedule_schema() {
    using json::field;
    static const json::RecordSchema<NewSchedule> schema{
        "struct NewSchedule",
        {
            field("instruction", &NewSchedule::instruction),
            field("target", &NewSchedule::target),
            field("at_ms", &NewSchedule::at_ms),
            field("repeat", &NewSchedule::repeat, repeat_schema()).or_default(),
            field("autopilot", &NewSchedule::autopilot).or_default(),
        }};
    return schema;
}

ScheduledTask clone_scheduled_task(const ScheduledTask& task) {
    return task;  // every member is a value: the copy shares nothing
}

// The text is appended, not assigned, so a caller can build a larger document around several
// tasks.
void scheduled_task_to_json(const ScheduledTask& task, std::string& out) {
    json::Writer writer;
    scheduled_task_schema().write(writer, task);
    out += writer.text();
}

json::Value scheduled_task_to_value(const ScheduledTask& task) {
    return scheduled_task_schema().to_value(task);
}

namespace {

struct ScheduledList {
    std::vector<ScheduledTask> scheduled;
};

const json::RecordSchema<ScheduledList>& scheduled_list_schema() {
    static const json::RecordSchema<ScheduledList> schema{
        "struct ScheduledList",
        {json::field("scheduled", &ScheduledList::scheduled, scheduled_task_schema())}};
    return schema;
}

}  // namespace

std::expected<std::vector<ScheduledTask>, std::string> scheduled_tasks_from_json(
    std::string_view text) {
    // The array text becomes the single "scheduled" field, so one bad element makes the whole read
    // fail and no partial list is returned.
    auto list = scheduled_list_schema().from_text(as_single_value_record(text));
    if (!list) return std::unexpected(std::move(list).error());
    return std::move(list->scheduled);
}

}  // namespace yelt::store

/*
 * Parses a JSON object into an Action. action_from_json checks for an object with a string "kind"
 * that matches a name in kActionNames, and default-constructs the alternative at that name's
 * position. describe_fields then registers each of that kind's members with a FieldReader, as
 * required or optional, together with a converter that writes into the member. Finally the reader
 * runs over the object with "kind" set aside. Any error returns its text and no Action; the
 * converters hold references into the local action, so reading must finish before it is returned.
 */
#include "desktop_io/action_reader.hpp"

#include <algorithm>
#include <array>

#include "common/json_errors.hpp"
#include "desktop_io/field_reader.hpp"

namespace yelt::desktop_io {
namespace {

// The expected-type text used in the error when the input is not an object.
constexpr std::string_view kExpectedAction = "internally tagged enum Action";

// Exact, case-sensitive linear search; the match's position becomes the enum value, e.g. "recents"
// at index 2 gives PhoneKey::Recents.
std::expected<PhoneKey, std::string> key_named(std::string_view name) {
    auto it = std::find(std::begin(kPhoneKeyNames), std::end(kPhoneKeyNames), name);
    if (it == std::end(kPhoneKeyNames))
        return std::unexpected(json::unknown_variant(name, kPhoneKeyNames));
    return static_cast<PhoneKey>(it - std::begin(kPhoneKeyNames));
}

// A key is its name, or an object holding only the name with null or {} as its value.
std::expected<PhoneKey, std::string> read_phone_key(const json::Value& value) {
    // The usual form is a plain string such as "home".
    if (const std::string* name = value.as_string()) return key_named(*name);
    // The map form is e.g. {"home": null} or {"home": {}}; an empty map or one with two entries
    // fails the size check.
    if (const json::Object* object = value.as_object()) {
        if (object->size() != 1)
            return std::unexpected(json::invalid_value("map", "map with a single key"));
        const auto& [name, inner] = *object->begin();
        auto key = key_named(name);
        // An unknown name is reported before the inner value is looked at.
        if (!key) return key;
        const json::Object* inner_object = inner.as_object();
        // Any other inner value, e.g. {"home": 1} or {"home": {"a": 1}}, is refused as not a unit.
        if (!inner.is_null() && !(inner_object && inner_object->empty()))
            return std::unexpected(json::invalid_type(json::describe(inner), "unit"));
        return key;
    }
    return std::unexpected(json::invalid_type(json::describe(value), "string or map"));
}

// The converter captures `target` by reference and must not outlive it; it writes only on success,
// so a failed read leaves the default Back.
FieldConvert key_into(PhoneKey& target) {
    return [&target](const json::Value& value) -> std::expected<void, std::string> {
        auto key = read_phone_key(value);
        if (!key) return std::unexpected(std::move(key).error());
        target = *key;
        return {};
    };
}

// Registers each kind's fields in declared order.
void describe_fields(FieldReader& r, Tap& a) {
    // All three are optional, so {"kind":"tap"} alone reads successfully.
    r.optional("node_id", into(a.node_id));
    r.optional("x", into(a.x));
    r.optional("y", into(a.y));
}
void describe_fields(FieldReader& r, LongPress& a) {
    r.optional("node_id", into(a.node_id));
    r.optional("x", into(a.x));
    r.optional("y", into(a.y));
}
void describe_fields(FieldReader& r, Swipe& a) {
    r.optional("node_id", into(a.node_id));
    r.optional("dir", into(a.dir));
    r.optional("amount", into(a.amount));
    r.optional("x1", into(a.x1));
    r.optional("y1", into(a.y1));
    r.optional("x2", into(a.x2));
    r.optional("y2", into(a.y2));
    r.optional("ms", into(a.ms));
}
void describe_fields(FieldReader& r, Type& a) {
    r.optional("node_id", into(a.node_id));
    // text is required even when node_id is given.
    r.required("text", into(a.text));
}
void describe_fields(FieldReader& r, Key& a) {
    // Uses key_into rather than into because a key is accepted in both the string and the map
    // form.
    r.required("key", key_into(a.key));
}
void describe_fields(FieldReader& r, OpenApp& a) {
    r.required("query", into(a.query));
}
void describe_fields(FieldReader& r, Wait& a) {
    r.required("ms", into(a.ms));
}
void describe_fields(FieldReader& r, Done& a) {
    r.required("success", into(a.success));
    r.required("summary", into(a.summary));
}
void describe_fields(FieldReader& r, AskUser& a) {
    r.required("question", into(a.question));
}
void describe_fields(FieldReader& r, Click& a) {
    r.required("x", into(a.x));
    r.required("y", into(a.y));
}
void describe_fields(FieldReader& r, DoubleClick& a) {
    r.required("x", into(a.x));
    r.required("y", into(a.y));
}
void describe_fields(FieldReader& r, RightClick& a) {
    r.required("x", into(a.x));
    r.required("y", into(a.y));
}
void describe_fields(FieldReader& r, Hotkey& a) {
    r.required("keys", into(a.keys));
}
void describe_fields(FieldReader& r, Scroll& a) {
    r.required("dy", into(a.dy));
    r.optional("x", into(a.x));
    r.optional("y", into(a.y));
}
void describe_fields(FieldReader& r, ShellConfirmed& a) {
    r.required("cmd", into(a.cmd));
}
void describe_fields(FieldReader& r, ListDir& a) {
    r.required("path", into(a.path));
}
void describe_fields(FieldReader& r, SearchFiles& a) {
    r.required("root", into(a.root));
    r.required("query", into(a.query));
    r.optional("max_results", into(a.max_results));
}
void describe_fields(FieldReader& r, ReadFile& a) {
    r.required("path", into(a.path));
    r.optional("max_bytes", into(a.max_bytes));
}
// Nothing is registered, so the reader receives no field for this kind.
void describe_fields(FieldReader&, TakeScreenshot&) {}
void describe_fields(FieldReader& r, ShareFile& a) {
    r.required("path", into(a.path));
}
void describe_fields(FieldReader& r, WriteFile& a) {
    r.required("path", into(a.path));
    r.required("content", into(a.content));
    r.optional("append", into(a.append));  // default false
}
void describe_fields(FieldReader& r, RunApp& a) {
    r.required("path", into(a.path));
    r.optional("args", into(a.args));  // default empty; null is refused like any non-array
}
void describe_fields(FieldReader& r, OpenUrl& a) {
    r.required("url", into(a.url));
}
void describe_fields(FieldReader&, ClipboardRead&) {}
void describe_fields(FieldReader& r, ClipboardWrite& a) {
    r.required("text", into(a.text));
}
void describe_fields(FieldReader& r, McpTool& a) {
    r.required("tool", into(a.tool));
    r.optional("args", into(a.args));  // default null
}

// A default-constructed action of each kind, indexed like kActionNames.
template <std::size_t... I>
Action make_kind(std::size_t index, std::index_sequence<I...>) {
    // The action starts as a Tap (index 0), and the fold emplaces only the alternative whose
    // position equals `index`, e.g. 9 emplaces a Click. An index past the end leaves the Tap;
    // action_from_json passes only positions found in kActionNames.
    Action action;
    ((index == I ? (void)action.emplace<I>() : (void)0), ...);
    return action;
}

}  // namespace

std::expected<Action, std::string> action_from_json(const json::Value& value) {
    const json::Object* object = value.as_object();
    // Input that is not an object, such as an array, fails before "kind" is looked at.
    if (!object) return std::unexpected(json::invalid_type(json::describe(value), kExpectedAction));

    auto kind_member = object->find("kind");
    if (kind_member == object->end()) return std::unexpected(json::missing_field("kind"));
    const std::string* kind = kind_member->second.as_string();
    // A "kind" that is present but not a string, e.g. 3, is refused as not a variant identifier.
    if (!kind)
        return std::unexpected(
            json::invalid_type(json::describe(kind_member->second), "variant identifier"));
    // Exact match only: "Tap" does not match "tap" and gives the unknown-variant error listing
    // every name.
    auto name = std::find(std::begin(kActionNames), std::end(kActionNames), *kind);
    if (name == std::end(kActionNames))
        return std::unexpected(json::unknown_variant(*kind, kActionNames));

    // The matched name's position is the variant index, so this relies on kActionNames keeping
    // Action's order.
    Action action = make_kind(static_cast<std::size_t>(name - std::begin(kActionNames)),
                              std::make_index_sequence<std::variant_size_v<Action>>{});
    FieldReader reader;
    // The converters registered here point into `action`, which stays alive until read() below has
    // finished.
    std::visit([&reader](auto& a) { describe_fields(reader, a); }, action);
    // "kind" is passed so the reader treats the tag, already handled above, apart from the kind's
    // own fields.
    auto read = reader.read(*object, "kind");
    // On any field error the partly filled action is discarded and only the error text is
    // returned.
    if (!read) return std::unexpected(std::move(read).error());
    return action;
}

}  // namespace yelt::desktop_io

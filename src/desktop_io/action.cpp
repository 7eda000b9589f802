/*
 * Turns an Action into its JSON object. action_to_value visits the variant, calls the fields_of
 * overload for the kind it holds to build an object of that kind's members, and then adds "kind"
 * from action_name. put_optional leaves an absent optional out entirely rather than writing null.
 * Both name lookups index the tables in action.hpp, by enum value or by variant index, so those
 * tables must keep the order of PhoneKey and of Action's alternatives.
 */
#include "desktop_io/action.hpp"

#include <type_traits>

namespace yelt::desktop_io {
namespace {

// An empty optional adds nothing, so a Tap with only node_id 7 becomes {"node_id":7} with no x or
// y member.
template <typename T>
void put_optional(json::Object& object, std::string_view key, const std::optional<T>& value) {
    if (value) object.emplace(std::string(key), json::Value(*value));
}

// Keeps the list's order; an empty list still gives an empty array member, never an absent one.
json::Value texts(const std::vector<std::string>& list) {
    json::Array array;
    array.reserve(list.size());
    for (const auto& item : list)
        array.emplace_back(item);
    return json::Value(std::move(array));
}

// The kind's own fields; "kind" is added by the caller.
json::Object fields_of(const Tap& a) {
    json::Object o;
    put_optional(o, "node_id", a.node_id);
    put_optional(o, "x", a.x);
    put_optional(o, "y", a.y);
    return o;
}
json::Object fields_of(const LongPress& a) {
    json::Object o;
    put_optional(o, "node_id", a.node_id);
    put_optional(o, "x", a.x);
    put_optional(o, "y", a.y);
    return o;
}
json::Object fields_of(const Swipe& a) {
    json::Object o;
    put_optional(o, "node_id", a.node_id);
    put_optional(o, "dir", a.dir);
    put_optional(o, "amount", a.amount);
    put_optional(o, "x1", a.x1);
    put_optional(o, "y1", a.y1);
    put_optional(o, "x2", a.x2);
    put_optional(o, "y2", a.y2);
    put_optional(o, "ms", a.ms);
    return o;
}
json::Object fields_of(const Type& a) {
    json::Object o;
    put_optional(o, "node_id", a.node_id);
    o.emplace("text", a.text);
    return o;
}
// The key is written by name, e.g. PhoneKey::Enter as "enter", not as its number.
json::Object fields_of(const Key& a) {
    return {{"key", json::Value(phone_key_name(a.key))}};
}
json::Object fields_of(const OpenApp& a) {
    return {{"query", a.query}};
}
json::Object fields_of(const Wait& a) {
    return {{"ms", a.ms}};
}
json::Object fields_of(const Done& a) {
    return {{"success", a.success}, {"summary", a.summary}};
}
json::Object fields_of(const AskUser& a) {
    return {{"question", a.question}};
}
json::Object fields_of(const Click& a) {
    return {{"x", a.x}, {"y", a.y}};
}
json::Object fields_of(const DoubleClick& a) {
    return {{"x", a.x}, {"y", a.y}};
}
json::Object fields_of(const RightClick& a) {
    return {{"x", a.x}, {"y", a.y}};
}
json::Object fields_of(const Hotkey& a) {
    return {{"keys", texts(a.keys)}};
}
json::Object fields_of(const Scroll& a) {
    json::Object o{{"dy", a.dy}};
    put_optional(o, "x", a.x);
    put_optional(o, "y", a.y);
    return o;
}
json::Object fields_of(const ShellConfirmed& a) {
    return {{"cmd", a.cmd}};
}
json::Object fields_of(const ListDir& a) {
    return {{"path", a.path}};
}
json::Object fields_of(const SearchFiles& a) {
    json::Object o{{"root", a.root}, {"query", a.query}};
    put_optional(o, "max_results", a.max_results);
    return o;
}
json::Object fields_of(const ReadFile& a) {
    json::Object o{{"path", a.path}};
    put_optional(o, "max_bytes", a.max_bytes);
    return o;
}
// Kinds without fields give an empty object, which holds only "kind" once the caller adds it.
json::Object fields_of(const TakeScreenshot&) {
    return {};
}
json::Object fields_of(const ShareFile& a) {
    return {{"path", a.path}};
}
json::Object fields_of(const WriteFile& a) {
    return {{"path", a.path}, {"content", a.content}, {"append", a.append}};
}
json::Object fields_of(const RunApp& a) {
    return {{"path", a.path}, {"args", texts(a.args)}};
}
json::Object fields_of(const OpenUrl& a) {
    return {{"url", a.url}};
}
json::Object fields_of(const ClipboardRead&) {
    return {};
}
json::Object fields_of(const ClipboardWrite& a) {
    return {{"text", a.text}};
}
// args is written as the stored JSON value, whatever its type, and is always present, unlike the
// optional members above.
json::Object fields_of(const McpTool& a) {
    return {{"tool", a.tool}, {"args", a.args}};
}

}  // namespace

// Indexes kPhoneKeyNames by the enum's number, so Back (0) gives "back"; `key` must be one of the
// five enumerators.
std::string_view phone_key_name(PhoneKey key) {
    return kPhoneKeyNames[static_cast<std::size_t>(key)];
}

// Uses the variant's index: a held Swipe has index 2 and gives "swipe".
std::string_view action_name(const Action& action) {
    return kActionNames[action.index()];
}

// "kind" is added after the fields; no kind has a field of that name, so the tag never collides
// with a member.
json::Value action_to_value(const Action& action) {
    json::Object object = std::visit([](const auto& a) { return fields_of(a); }, action);
    object.emplace("kind", json::Value(action_name(action)));
    return json::Value(std::move(object));
}

}  // namespace yelt::desktop_io

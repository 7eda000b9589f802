/*
 * Reads the records back from parsed JSON. Each *_from_value first checks that the value is an
 * object. It then registers a converter for every field with a FieldReader, as required or
 * optional, and lets one read() fill the record. A failure's text becomes the whole result's error
 * and the partly filled record is dropped. Observation nests the tree and screenshot readers
 * through optional_into, and a tree reads its node list through nodes_into, which calls
 * a11y_node_from_value for each element.
 */
#include "desktop_io/observation_reader.hpp"

#include "common/json_errors.hpp"
#include "desktop_io/field_reader.hpp"

namespace yelt::desktop_io {
namespace {

constexpr std::string_view kFourBounds = "an array of length 4";

// The error names the value's actual kind and the expected record, such as "struct Screenshot".
std::expected<const json::Object*, std::string> object_of(const json::Value& value,
                                                          std::string_view record) {
    const json::Object* object = value.as_object();
    if (!object) return std::unexpected(json::invalid_type(json::describe(value), record));
    return object;
}

FieldConvert nodes_into(std::vector<A11yNode>& target) {
    // Captures `target` by reference, so the converter must run while the record it fills still
    // lives, as each reader here does before returning.
    return [&target](const json::Value& value) -> std::expected<void, std::string> {
        const json::Array* array = value.as_array();
        if (!array) return std::unexpected(json::invalid_type(json::describe(value), "a sequence"));
        // Built apart and moved in only after every element has read, so one bad node leaves
        // `target` unchanged and fails the whole tree.
        std::vector<A11yNode> nodes;
        nodes.reserve(array->size());
        for (const json::Value& element : *array) {
            auto node = a11y_node_from_value(element);
            if (!node) return std::unexpected(std::move(node).error());
            nodes.push_back(std::move(*node));
        }
        target = std::move(nodes);
        return {};
    };
}

FieldConvert bounds_into(std::array<std::int32_t, 4>& target) {
    return [&target](const json::Value& value) -> std::expected<void, std::string> {
        const json::Array* array = value.as_array();
        if (!array) return std::unexpected(json::invalid_type(json::describe(value), kFourBounds));
        // Elements are read in order, so a bad element before the fifth is reported first.
        std::array<std::int32_t, 4> bounds{};
        // Stops after four elements. For [1,2,"x"] the element's error is reported; for
        // [1,2,3,4,5] four elements read and the length check fails with "fewer elements in
        // array".
        for (std::size_t i = 0; i < array->size() && i < 4; ++i) {
            auto n = read_i32((*array)[i]);
            if (!n) return std::unexpected(std::move(n).error());
            bounds[i] = *n;
        }
        // For [1,2,3] this gives invalid_length(3, "an array of length 4").
        if (array->size() < 4)
            return std::unexpected(json::invalid_length(array->size(), kFourBounds));
        if (array->size() > 4)
            return std::unexpected(json::invalid_length(array->size(), "fewer elements in array"));
        target = bounds;
        return {};
    };
}

}  // namespace

std::expected<Screenshot, std::string> screenshot_from_value(const json::Value& value) {
    auto object = object_of(value, "struct Screenshot");
    if (!object) return std::unexpected(std::move(object).error());
    Screenshot s;
    FieldReader r;
    r.required("mime", into(s.mime));
    r.required("w", into(s.w));
    r.required("h", into(s.h));
    r.required("b64", into(s.b64));
    auto read = r.read(**object);
    if (!read) return std::unexpected(std::move(read).error());
    return s;
}

std::expected<A11yNode, std::string> a11y_node_from_value(const json::Value& value) {
    auto object = object_of(value, "struct A11yNode");
    if (!object) return std::unexpected(std::move(object).error());
    A11yNode n;
    FieldReader r;
    r.required("id", into(n.id));
    r.required("cls", into(n.cls));
    r.optional("text", into(n.text));
    r.optional("desc", into(n.desc));
    // Bounds are required, while the four flags keep their false defaults when the keys are
    // absent.
    r.required("bounds", bounds_into(n.bounds));
    r.optional("clickable", into(n.clickable));
    r.optional("editable", into(n.editable));
    r.optional("scrollable", into(n.scrollable));
    r.optional("focused", into(n.focused));
    auto read = r.read(**object);
    if (!read) return std::unexpected(std::move(read).error());
    return n;
}

std::expected<A11yTree, std::string> a11y_tree_from_value(const json::Value& value) {
    auto object = object_of(value, "struct A11yTree");
    if (!object) return std::unexpected(std::move(object).error());
    A11yTree t;
    FieldReader r;
    r.optional("app", into(t.app));
    r.optional("activity", into(t.activity));
    // An absent "nodes" key leaves the vector empty.
    r.optional("nodes", nodes_into(t.nodes));
    auto read = r.read(**object);
    if (!read) return std::unexpected(std::move(read).error());
    return t;
}

std::expected<Observation, std::string> observation_from_value(const json::Value& value) {
    auto object = object_of(value, "struct Observation");
    if (!object) return std::unexpected(std::move(object).error());
    Observation o;
    FieldReader r;
    r.optional("a11y_tree", optional_into(o.a11y_tree, a11y_tree_from_value));
    r.optional("screenshot", optional_into(o.screenshot, screenshot_from_value));
    // app_state is kept as the raw JSON value, with no shape checked.
    r.optional("app_state", into(o.app_state));
    auto read = r.read(**object);
    if (!read) return std::unexpected(std::move(read).error());
    return o;
}

std::expected<ActionResult, std::string> action_result_from_value(const json::Value& value) {
    auto object = object_of(value, "struct ActionResult");
    if (!object) return std::unexpected(std::move(object).error());
    ActionResult a;
    FieldReader r;
    r.required("ok", into(a.ok));
    r.optional("error", into(a.error));
    r.optional("data", into(a.data));
    auto read = r.read(**object);
    if (!read) return std::unexpected(std::move(read).error());
    return a;
}

}  // namespace yelt::desktop_io

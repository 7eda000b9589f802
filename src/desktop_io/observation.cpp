/*
 * Writes the observation and action-result records as JSON objects keyed by their field names.
 * observation_to_value calls a11y_tree_to_value, which calls a11y_node_to_value once per node.
 * Optional fields are emplaced only when set, so an absent field is missing from the object rather
 * than written as null.
 */
#include "desktop_io/observation.hpp"

namespace yelt::desktop_io {

json::Value screenshot_to_value(const Screenshot& screenshot) {
    return json::Object{{"mime", screenshot.mime},
                        {"w", screenshot.w},
                        {"h", screenshot.h},
                        {"b64", screenshot.b64}};
}

json::Value a11y_node_to_value(const A11yNode& node) {
    // Becomes a four-element array in left, top, right, bottom order, the order bounds_into reads
    // back.
    json::Array bounds(node.bounds.begin(), node.bounds.end());
    json::Object object{{"id", node.id},
                        {"cls", node.cls},
                        {"bounds", std::move(bounds)},
                        {"clickable", node.clickable},
                        {"editable", node.editable},
                        {"scrollable", node.scrollable},
                        {"focused", node.focused}};
    // Emplaced after the fixed keys only when present, so an unset text or desc leaves no key at
    // all.
    if (node.text) object.emplace("text", *node.text);
    if (node.desc) object.emplace("desc", *node.desc);
    return object;
}

json::Value a11y_tree_to_value(const A11yTree& tree) {
    json::Array nodes;
    nodes.reserve(tree.nodes.size());
    for (const auto& node : tree.nodes)
        nodes.push_back(a11y_node_to_value(node));
    json::Object object{{"nodes", std::move(nodes)}};
    if (tree.app) object.emplace("app", *tree.app);
    if (tree.activity) object.emplace("activity", *tree.activity);
    return object;
}

// An observation with nothing set gives the empty object {}.
json::Value observation_to_value(const Observation& observation) {
    json::Object object;
    if (observation.a11y_tree)
        object.emplace("a11y_tree", a11y_tree_to_value(*observation.a11y_tree));
    if (observation.screenshot) {
        object.emplace("screenshot", screenshot_to_value(*observation.screenshot));
    }
    if (observation.app_state) object.emplace("app_state", *observation.app_state);
    return object;
}

json::Value action_result_to_value(const ActionResult& result) {
    // "ok" is always written; error and data follow only when set.
    json::Object object{{"ok", result.ok}};
    if (result.error) object.emplace("error", *result.error);
    if (result.data) object.emplace("data", *result.data);
    return object;
}

}  // namespace yelt::desktop_io

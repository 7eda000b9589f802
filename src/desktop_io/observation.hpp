#pragma once
// What a target reports about its screen (`Observation`) and how an action went (`ActionResult`),
// for a phone and for this PC alike, with their JSON writers.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json_value.hpp"

namespace yelt::desktop_io {

struct Screenshot {
    std::string mime;
    std::uint32_t w = 0;
    std::uint32_t h = 0;
    std::string b64;
    friend bool operator==(const Screenshot&, const Screenshot&) = default;
};

struct A11yNode {
    std::int64_t id = 0;
    std::string cls;
    std::optional<std::string> text;
    std::optional<std::string> desc;
    std::array<std::int32_t, 4> bounds{};  // left, top, right, bottom
    bool clickable = false;
    bool editable = false;
    bool scrollable = false;
    bool focused = false;
    friend bool operator==(const A11yNode&, const A11yNode&) = default;
};

struct A11yTree {
    std::optional<std::string> app;
    std::optional<std::string> activity;
    std::vector<A11yNode> nodes;
    friend bool operator==(const A11yTree&, const A11yTree&) = default;
};

struct Observation {
    std::optional<A11yTree> a11y_tree;
    std::optional<Screenshot> screenshot;
    std::optional<json::Value> app_state;
    friend bool operator==(const Observation&, const Observation&) = default;
};

struct ActionResult {
    bool ok = false;
    std::optional<std::string> error;
    std::optional<json::Value> data;
    friend bool operator==(const ActionResult&, const ActionResult&) = default;
};

// JSON objects with the field names as keys; absent optional fields are left out.
[[nodiscard]] json::Value screenshot_to_value(const Screenshot& screenshot);
[[nodiscard]] json::Value a11y_node_to_value(const A11yNode& node);
[[nodiscard]] json::Value a11y_tree_to_value(const A11yTree& tree);
[[nodiscard]] json::Value observation_to_value(const Observation& observation);
[[nodiscard]] json::Value action_result_to_value(const ActionResult& result);

}  // namespace yelt::desktop_io

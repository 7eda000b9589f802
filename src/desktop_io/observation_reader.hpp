#pragma once
// Reads the records a phone sends (an "observation" payload, an "action.result" payload) from
// their parsed JSON values; a failure anywhere refuses the whole record with the reader's text.

#include <expected>
#include <string>

#include "common/json_value.hpp"
#include "desktop_io/observation.hpp"

namespace yelt::desktop_io {

[[nodiscard]] std::expected<Observation, std::string> observation_from_value(
    const json::Value& value);
[[nodiscard]] std::expected<Screenshot, std::string> screenshot_from_value(
    const json::Value& value);
[[nodiscard]] std::expected<A11yTree, std::string> a11y_tree_from_value(const json::Value& value);
[[nodiscard]] std::expected<A11yNode, std::string> a11y_node_from_value(const json::Value& value);
[[nodiscard]] std::expected<ActionResult, std::string> action_result_from_value(
    const json::Value& value);

}  // namespace yelt::desktop_io

#pragma once
// Reads an `Action` from a parsed JSON value: the object's "kind" names the kind and the other
// members fill its fields. The error texts are the ones the model is shown on a retry.

#include <expected>
#include <string>

#include "common/json_value.hpp"
#include "desktop_io/action.hpp"

namespace yelt::desktop_io {

[[nodiscard]] std::expected<Action, std::string> action_from_json(const json::Value& value);

}  // namespace yelt::desktop_io

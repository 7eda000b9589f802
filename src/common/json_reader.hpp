#pragma once
// Parses JSON text into a json::Value. Strict JSON: one value and nothing but white space after
// it; the last of duplicate keys wins; nesting deeper than 128 containers is refused ("nesting too
// deep"). Messages name the rule that failed ("expected value", "trailing characters"), ending in
// " at line L column C".
// Records are read through their descriptions instead (json_record.hpp); JSON5 is json5.hpp.

#include <expected>
#include <string>
#include <string_view>

#include "common/json_value.hpp"

namespace yelt::json {

[[nodiscard]] std::expected<Value, std::string> parse(std::string_view text);

}  // namespace yelt::json

#pragma once
// Reads JSON5 (the relaxed JSON that language models often reply with): comments, trailing
// commas, single-quoted strings, unquoted keys, hexadecimal numbers, a leading or trailing decimal
// point, a plus sign, Infinity and NaN, line continuations and \x escapes. The last of duplicate
// keys wins; nesting deeper than 128 containers is refused ("nesting too deep"); time is linear in
// the text. Records are read from JSON5 with RecordSchema::from_json5 (duplicates refused there).

#include <expected>
#include <string>
#include <string_view>

#include "common/json_value.hpp"

namespace yelt::json {

[[nodiscard]] std::expected<Value, std::string> parse_json5(std::string_view text);

}  // namespace yelt::json

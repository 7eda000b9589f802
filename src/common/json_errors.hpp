#pragma once
// The texts of JSON reading errors, worded once here, so hand-written value readers and the
// record reader give the same messages: what was found ("integer `5`", "map", ...) and the five
// message kinds built from it.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/json_value.hpp"

namespace yelt::json {

// What a value is, for "invalid type"/"invalid value" messages: null "unit value", "boolean
// `true`", "integer `5`", "floating point `10.0`", `string "abc"`, "sequence", "map".
[[nodiscard]] std::string describe(const Value& value);
[[nodiscard]] std::string describe_integer(std::int64_t n);
[[nodiscard]] std::string describe_unsigned(std::uint64_t n);
// Written in full without an exponent and with ".0" when whole (1e20 is
// "floating point `100000000000000000000.0`"); NaN and infinities as "NaN", "inf", "-inf".
[[nodiscard]] std::string describe_float(double d);
[[nodiscard]] std::string describe_string(std::string_view s);

[[nodiscard]] std::string invalid_type(std::string_view found, std::string_view expected);
[[nodiscard]] std::string invalid_value(std::string_view found, std::string_view expected);
[[nodiscard]] std::string invalid_length(std::size_t length, std::string_view expected);
// "unknown variant `x`, expected one of `a`, `b`, `c`" (two names: "expected `a` or `b`").
[[nodiscard]] std::string unknown_variant(std::string_view variant,
                                          std::span<const std::string_view> names);
[[nodiscard]] std::string missing_field(std::string_view name);
[[nodiscard]] std::string duplicate_field(std::string_view name);

// " at line L column C" for the byte offset `offset` of `text` (column = bytes since the line's
// start, so the first byte of a line is column 1 once read).
[[nodiscard]] std::string at_position(std::string_view text, std::size_t offset);

}  // namespace yelt::json

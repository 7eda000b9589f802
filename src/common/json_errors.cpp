/*
 * Builds the wording of JSON reading errors: the describe functions turn a found value into a
 * phrase, the message builders wrap a found phrase and an expected phrase into one sentence, and
 * at_position appends a line and column worked out from a byte offset, which syntax_message joins
 * to a SyntaxError's text. The functions keep no state and can be called in any order.
 */
#include "common/json_errors.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "common/json_sink.hpp"
#include "common/text.hpp"

namespace yelt::json {

std::string describe_integer(std::int64_t n) {
    return fmt::format("integer `{}`", n);
}

std::string describe_unsigned(std::uint64_t n) {
    return fmt::format("integer `{}`", n);
}

// Example: 2.0 prints as "2" in fixed notation and gains ".0" below, giving "floating point
// `2.0`".
std::string describe_float(double d) {
    std::string text;
    if (std::isnan(d)) {
        text = "NaN";
    } else if (std::isinf(d)) {
        text = d < 0 ? "-inf" : "inf";
    } else {
        // Shortest digits that read back as `d`, written in positional notation.
        char buffer[400];
        // Fixed format with no precision gives the shortest round-tripping digits without an
        // exponent; 400 bytes leave room for the longest such double, a subnormal near 5e-324.
        auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::fixed);
        text.assign(buffer, ec == std::errc{} ? end : buffer);
        if (text.find('.') == std::string::npos) text += ".0";
    }
    return fmt::format("floating point `{}`", text);
}

std::string describe_string(std::string_view s) {
    return "string " + text::debug_quote(s);
}

std::string describe(const Value& value) {
    switch (value.type()) {
        case Value::Type::Null:
            return "unit value";
        case Value::Type::Bool:
            return *value.as_bool() ? "boolean `true`" : "boolean `false`";
        case Value::Type::NegInt:
            return describe_integer(*value.as_i64());
        case Value::Type::PosInt:
            return describe_unsigned(*value.as_u64());
        case Value::Type::Float:
            return describe_float(*value.as_f64());
        case Value::Type::String:
            return describe_string(*value.as_string());
        case Value::Type::Array:
            return "sequence";
        case Value::Type::Object:
            return "map";
    }
    // Reached only for a type value outside the enumerators listed in the switch.
    return "unit value";
}

std::string invalid_type(std::string_view found, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", found, expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", found, expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
    return fmt::format("invalid length {}, expected {}", length, expected);
}

// The name count picks the wording: none gives "there are no variants", one or two list the names
// without "one of", and three or more are joined by ", " after "one of".
std::string unknown_variant(std::string_view variant, std::span<const std::string_view> names) {
    std::string out = fmt::format("unknown variant `{}`, ", variant);
    if (names.empty()) return out + "there are no variants";
    out += "expected ";
    if (names.size() == 1) return out + fmt::format("`{}`", names[0]);
    if (names.size() == 2) return out + fmt::format("`{}` or `{}`", names[0], names[1]);
    out += "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("`{}`", names[i]);
    }
    return out;
}

std::string missing_field(std::string_view name) {
    return fmt::format("missing field `{}`", name);
}

std::string duplicate_field(std::string_view name) {
    return fmt::format("duplicate field `{}`", name);
}

std::string at_position(std::string_view text, std::size_t offset) {
    // An offset past the end is clamped, so the position points just after the last byte.
    offset = std::min(offset, text.size());
    std::string_view before = text.substr(0, offset);
    std::size_t line_start = before.rfind('\n');
    line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
    auto line = 1 + std::count(before.begin(), before.begin() + line_start, '\n');
    return fmt::format(" at line {} column {}", line, offset - line_start);
}

namespace detail {

std::string syntax_message(const SyntaxError& error, std::string_view text) {
    return std::string(error.what) + at_position(text, error.offset);
}

}  // namespace detail

}  // namespace yelt::json

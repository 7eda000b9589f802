#pragma once
// Text helpers shared by every subsystem: Unicode-aware trimming, lower-casing and cutting, and the
// quoted debug form used in logs and error texts.

#include <cstddef>
#include <string>
#include <string_view>

namespace yelt::text {

// Removes leading and trailing characters with the Unicode White_Space property.
[[nodiscard]] std::string_view trim(std::string_view s);

// Full Unicode lower-casing (e.g. "İ" becomes "i̇", "ΣΑΣ" becomes "σας"), independent of the locale.
[[nodiscard]] std::string to_lower(std::string_view s);

// The first `max_chars` characters (Unicode scalar values) of `s`.
[[nodiscard]] std::string_view cut_chars(std::string_view s, std::size_t max_chars);

// Number of characters (Unicode scalar values) in valid UTF-8 text.
[[nodiscard]] std::size_t char_count(std::string_view s);

[[nodiscard]] bool is_valid_utf8(std::string_view s);

// `s` with every invalid UTF-8 sequence replaced by U+FFFD.
[[nodiscard]] std::string to_valid_utf8(std::string_view s);

// The text in double quotes with a backslash before `"` and `\`, and control characters escaped
// (\n, \r, \t, \0, others as \u{1b}).
[[nodiscard]] std::string debug_quote(std::string_view s);

}  // namespace yelt::text

#pragma once
// The one escaper for text that goes between quotes or onto one line: JSON strings, log lines and
// the quoted debug form of error texts differ only in the flags they pass.

#include <string>
#include <string_view>

namespace yelt::text {

enum EscapeFlags : unsigned {
    // A backslash before `"` and `\`.
    kEscapeQuotes = 1U << 0,
    // JSON's forms: \b and \f, other control bytes as \u00XX, DEL left as it is. Without it the
    // debug forms: \0, other control bytes and DEL as \u{1b}.
    kEscapeJson = 1U << 1,
    // Also the C1 controls U+0080..U+009F as \u{80}: a terminal takes some of them for escapes.
    kEscapeC1 = 1U << 2,
};

// Appends `s` with \n, \r, \t and the control characters escaped as `flags` say; every other byte
// is copied as it is (the caller decides what invalid UTF-8 becomes).
void append_escaped(std::string& out, std::string_view s, unsigned flags);

}  // namespace yelt::text

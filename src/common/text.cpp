/*
 * Unicode helpers over UTF-8 text: decoding and iteration come from the utf8 helpers, the
 * white-space and lower-case rules from ICU, and the quoting from the escape helpers. The views
 * returned by trim and cut_chars point into the caller's string and are valid only as long as that
 * string is.
 */
#include "common/text.hpp"

#include <cstdint>
#include <cstring>
#include <memory>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "common/escape.hpp"
#include "common/utf8.hpp"

namespace yelt::text {

std::string_view trim(std::string_view s) {
    std::size_t begin = 0;
    std::size_t end = 0;  // just after the last character that is not white space
    bool leading = true;
    for (auto it = utf8::Chars(s).begin(), last = utf8::Chars(s).end(); it != last; ++it) {
        // An invalid sequence counts as non-space, so it ends the leading run and is kept in the
        // result.
        const bool space = it->valid && u_isUWhiteSpace(static_cast<UChar32>(it->code_point));
        if (leading && space) {
            begin = it.offset() + it->length;
            continue;
        }
        leading = false;
        if (!space) end = it.offset() + it->length;
    }
    // All white space, or empty input, gives an empty view at the end of s.
    if (leading) return s.substr(s.size());
    // For "  ab " the leading spaces set begin to 2 and "b" sets end to 4, giving "ab".
    return s.substr(begin, end - begin);
}

std::string to_lower(std::string_view s) {
    auto u =
        icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    // The root locale gives language-neutral lowering, without locale-specific rules such as the
    // Turkish dotted and dotless i.
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::string_view cut_chars(std::string_view s, std::size_t max_chars) {
    std::size_t i = 0;
    // Stops after max_chars characters or at the end of s: "héllo" cut to 2 gives "hé", which is 3
    // bytes because é takes two.
    for (std::size_t n = 0; n < max_chars && i < s.size(); ++n)
        i += utf8::decode(s, i).length;
    return s.substr(0, i);
}

std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); ++n)
        i += utf8::decode(s, i).length;
    return n;
}

bool is_valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        // Runs of ASCII (base64, most JSON) are passed over eight bytes at a time.
        std::uint64_t word = 0;
        if (s.size() - i >= sizeof word) {
            std::memcpy(&word, s.data() + i, sizeof word);
            // If no byte has its high bit set, all eight bytes are ASCII; otherwise the word is
            // checked character by character, starting at i.
            if ((word & 0x8080808080808080ull) == 0) {
                i += sizeof word;
                continue;
            }
        }
        const utf8::Decoded d = utf8::decode(s, i);
        if (!d.valid) return false;
        i += d.length;
    }
    return true;
}

std::string to_valid_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const utf8::Decoded d = utf8::decode(s, i);
        if (d.valid) {
            out.append(s.substr(i, d.length));
        } else {
            // Each invalid unit the decoder reports becomes one kReplacement, and i skips past its
            // length.
            utf8::append(out, utf8::kReplacement);
        }
        i += d.length;
    }
    return out;
}

std::string debug_quote(std::string_view s) {
    std::string out;
    // Two extra bytes for the quotes; escapes may still grow the string beyond this.
    out.reserve(s.size() + 2);
    out += '"';
    append_escaped(out, s, kEscapeQuotes);
    out += '"';
    return out;
}

}  // namespace yelt::text

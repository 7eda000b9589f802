/*
 * Parses JSON5 text into a stream of events for a Sink: starts and ends of objects and arrays,
 * keys, strings, numbers, null and booleans, from which the sink builds its own result.
 * Json5Parser walks the text once and keeps nesting in a stack of open brackets instead of
 * recursing, so deep input does not deepen the call stack. Before each event it records in a
 * TextPlace where the token starts and ends and how far reading got, and the sink reads that
 * through its place pointer. Every step returns false at the first syntax error or once the sink
 * declines an event, and the parser then stops.
 */
#include "common/json5.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include "common/json_chars.hpp"
#include "common/json_errors.hpp"
#include "common/json_record.hpp"
#include "common/json_sink.hpp"
#include "common/text.hpp"

namespace yelt::json {

std::expected<Value, std::string> parse_json5(std::string_view text) {
    return detail::parse_any(text, true);
}

namespace detail {
namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

class Json5Parser {
  public:
    // sink_.place points into this parser, so it is valid only while drive_json5 runs.
    Json5Parser(std::string_view text, Sink& sink) : s_(text), sink_(sink) {
        place_.text = text;
        sink_.place = &place_;
    }

    void run();

  private:
    // Every step returns false once the text is found malformed or the sink stops, and the caller
    // returns at once: a refusal costs no more than the bytes read before it (no unwinding).
    bool error(std::string_view message, std::size_t offset) {
        // reached is the farther of the cursor and the reported offset.
        place_.reached = std::max(i_, offset);
        sink_.syntax_error(SyntaxError{message, offset});
        return false;
    }
    // Example: an unexpected byte at offset 5 is reported at 6; at the end of the text the offset
    // is the text's length.
    bool error_here(std::string_view message) {
        // As in the strict reader, a byte that is looked at counts as read.
        return error(message, i_ < s_.size() ? i_ + 1 : i_);
    }
    [[nodiscard]] bool at_end() const { return i_ >= s_.size(); }
    [[nodiscard]] char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }

    std::size_t space_length() const;
    bool skip_space();
    bool value_or_open();
    bool read_string(char quote, std::string& out);
    bool read_key(std::string& out);
    bool read_number();
    bool match_word(std::string_view word);
    bool read_hex(int digits, std::uint32_t& out);
    void after_token() { place_.after = i_; }

    std::string_view s_;
    std::size_t i_ = 0;
    Sink& sink_;
    TextPlace place_;
    // One '{' or '[' for each container opened and not yet closed.
    std::vector<char> open_;
    std::string scratch_;  // the string or key being read
};

// Length of the white space (or comment) starting at i_, 0 when there is none.
std::size_t Json5Parser::space_length() const {
    if (i_ >= s_.size()) return 0;
    // Whole UTF-8 characters are decoded because JSON5 also takes Unicode space separators, e.g.
    // U+3000, three bytes long; invalid UTF-8 counts as no space and is left for the caller to
    // refuse.
    const utf8::Decoded d = utf8::decode(s_, i_);
    if (!d.valid) return 0;
    switch (d.code_point) {
        case ' ':
        case '\t':
        case '\n':
        case '\r':
        case '\v':
        case '\f':
        case 0xA0:
        case 0xFEFF:
        case 0x1680:
        case 0x3000:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
            return d.length;
        default:
            return d.code_point >= 0x2000 && d.code_point <= 0x200A ? d.length : 0;
    }
}

bool Json5Parser::skip_space() {
    while (!at_end()) {
        if (std::size_t n = space_length()) {
            i_ += n;
            continue;
        }
        // A '/' that is the last byte, or is not followed by '/' or '*', is not a comment; it
        // stays for the caller to reject.
        if (peek() != '/' || i_ + 1 >= s_.size()) return true;
        char next = s_[i_ + 1];
        if (next == '/') {
            i_ += 2;
            // A line comment stops before the line break, which the next turn skips as space; a
            // line comment at the end of the text is no error.
            while (!at_end() && peek() != '\n' && peek() != '\r')
                ++i_;
        } else if (next == '*') {
            std::size_t close = s_.find("*/", i_ + 2);
            if (close == std::string_view::npos) {
                // Moving to the end makes the error report the text's length.
                i_ = s_.size();
                return error_here("EOF while parsing a comment");
            }
            i_ = close + 2;
        } else {
            return true;
        }
    }
    return true;
}

bool Json5Parser::read_hex(int digits, std::uint32_t& out) {
    std::uint32_t v = 0;
    for (int k = 0; k < digits; ++k) {
        // peek() yields '\0' at the end, so at_end() tells running out apart from a non-hex byte,
        // and a negative hex_digit is not a digit. Example: "4e" gives 0x4e.
        int h = hex_digit(peek());
        if (at_end() || h < 0)
            return error_here(at_end() ? "EOF while parsing a string" : "invalid escape");
        v = v * 16 + static_cast<std::uint32_t>(h);
        ++i_;
    }
    out = v;
    return true;
}

bool Json5Parser::read_string(char quote, std::string& out) {
    ++i_;  // opening quote
    out.clear();
    while (true) {
        std::size_t start = i_;
        // Plain bytes are copied in one append per run; only the same quote ends the string, so
        // the other quote character is ordinary content.
        while (i_ < s_.size() && s_[i_] != quote && s_[i_] != '\\' && s_[i_] != '\n' &&
               s_[i_] != '\r')
            ++i_;
        out.append(s_.data() + start, i_ - start);
        if (at_end()) return error_here("EOF while parsing a string");
        char c = s_[i_];
        if (c == quote) {
            ++i_;
            break;
        }
        if (c == '\n' || c == '\r') return error_here("line break in string");
        // An escape.
        ++i_;
        if (at_end()) return error_here("EOF while parsing a string");
        char e = s_[i_];
        switch (e) {
            case 'b':
                out += '\b';
                ++i_;
                break;
            case 'f':
                out += '\f';
                ++i_;
                break;
            case 'n':
                out += '\n';
                ++i_;
                break;
            case 'r':
                out += '\r';
                ++i_;
                break;
            case 't':
                out += '\t';
                ++i_;
                break;
            case 'v':
                out += '\v';
                ++i_;
                break;
            case '0':
                ++i_;
                // \0 followed by a digit, as in \01, is refused.
                if (is_digit(peek())) return error_here("invalid escape");
                out += '\0';
                break;
            case 'x': {
                ++i_;
                std::uint32_t cp = 0;
                if (!read_hex(2, cp)) return false;
                utf8::append(out, cp);
                break;
            }
            case 'u': {
                ++i_;
                std::uint32_t cp = 0;
                if (!read_hex(4, cp)) return false;
                if (cp >= 0xDC00 && cp <= 0xDFFF) return error_here("invalid unicode code point");
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (s_.substr(i_, 2) != "\\u")
                        return error_here("lone leading surrogate in hex escape");
                    i_ += 2;
                    std::uint32_t low = 0;
                    if (!read_hex(4, low)) return false;
                    if (low < 0xDC00 || low > 0xDFFF)
                        return error_here("lone leading surrogate in hex escape");
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                utf8::append(out, cp);
                break;
            }
            // An escaped line break adds nothing to the string; \r\n counts as one break.
            case '\n':
                ++i_;
                break;  // line continuation
            case '\r':
                ++i_;
                if (peek() == '\n') ++i_;
                break;
            default:
                if (e >= '1' && e <= '9') return error_here("invalid escape");
                // U+2028 and U+2029 are three bytes each in UTF-8, all skipped as one line
                // continuation.
                if (s_.substr(i_).starts_with("\u2028") || s_.substr(i_).starts_with("\u2029")) {
                    i_ += 3;  // line continuation
                    break;
                }
                // For a multi-byte character only the first byte is added here; the rest is copied
                // by the next plain run.
                out += e;  // any other character stands for itself
                ++i_;
        }
    }
    if (!text::is_valid_utf8(out)) return error("invalid unicode code point", i_);
    return true;
}

bool Json5Parser::read_key(std::string& out) {
    char c = peek();
    if (c == '"' || c == '\'') return read_string(c, out);
    // An identifier name: letters, digits (not first), $, _, \uXXXX escapes, non-ASCII letters.
    out.clear();
    while (!at_end()) {
        c = peek();
        auto u = static_cast<unsigned char>(c);
        // A digit is allowed only once the name is non-empty, so it cannot start one; an escape
        // also makes the name non-empty.
        bool ascii_ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '$' || c == '_' ||
                        (!out.empty() && is_digit(c));
        if (ascii_ok) {
            out += c;
            ++i_;
        } else if (c == '\\') {
            if (s_.substr(i_, 2) != "\\u") return error_here("invalid escape");
            i_ += 2;
            std::uint32_t cp = 0;
            if (!read_hex(4, cp)) return false;
            utf8::append(out, cp);
        } else if (u >= 0x80 && space_length() == 0) {
            // Non-ASCII bytes are taken as name characters unless they begin white space; their
            // UTF-8 validity is checked at the end.
            out += c;
            ++i_;
        } else {
            break;
        }
    }
    // Nothing read means the key is missing, reported as the end of the text or as a wrong byte.
    if (out.empty())
        return error_here(at_end() ? "EOF while parsing an object" : "key must be a string");
    if (!text::is_valid_utf8(out)) return error("invalid unicode code point", i_);
    return true;
}

bool Json5Parser::match_word(std::string_view word) {
    if (s_.substr(i_).starts_with(word)) {
        i_ += word.size();
        return true;
    }
    return false;
}

bool Json5Parser::read_number() {
    bool negative = false;
    // A leading '+' is allowed, and the sign applies to every form below, Infinity and NaN
    // included.
    if (peek() == '+' || peek() == '-') {
        negative = peek() == '-';
        ++i_;
    }
    auto emit_float = [&](double d) {
        after_token();
        return sink_.floating(negative ? -d : d);
    };
    if (match_word("Infinity")) return emit_float(std::numeric_limits<double>::infinity());
    if (match_word("NaN")) return emit_float(std::numeric_limits<double>::quiet_NaN());
    // Example: -9223372036854775808 has magnitude 2^63, and 0 - 2^63 converts to INT64_MIN; one
    // more gives a negative double. -0 goes out as pos_int(0).
    auto emit_integer = [&](std::uint64_t magnitude) {
        after_token();
        if (!negative || magnitude == 0) return sink_.pos_int(magnitude);
        constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
        if (magnitude <= kMinMagnitude)
            return sink_.neg_int(static_cast<std::int64_t>(0 - magnitude));
        return sink_.floating(-static_cast<double>(magnitude));
    };
    if (peek() == '0' && (i_ + 1 < s_.size()) && (s_[i_ + 1] == 'x' || s_[i_ + 1] == 'X')) {
        i_ += 2;
        std::size_t digits_start = i_;
        std::uint64_t v = 0;
        double approx = 0;
        bool overflow = false;
        while (hex_digit(peek()) >= 0) {
            auto h = static_cast<std::uint64_t>(hex_digit(peek()));
            // Once v exceeds max >> 4 the next shift drops high bits, so the value goes out as the
            // double approx instead, e.g. 0x10000000000000000.
            if (v > (std::numeric_limits<std::uint64_t>::max() >> 4)) overflow = true;
            v = (v << 4) | h;
            approx = approx * 16 + static_cast<double>(h);
            ++i_;
        }
        if (i_ == digits_start) return error_here("invalid number");
        if (overflow) return emit_float(approx);
        return emit_integer(v);
    }
    std::size_t int_start = i_;
    if (peek() == '0') {
        ++i_;
        // A leading zero followed by a digit, e.g. 01, is refused.
        if (is_digit(peek())) return error_here("invalid number");
    } else {
        while (is_digit(peek()))
            ++i_;
    }
    std::size_t int_digits = i_ - int_start;
    bool is_float = false;
    std::size_t frac_digits = 0;
    if (peek() == '.') {
        is_float = true;
        ++i_;
        while (is_digit(peek())) {
            ++i_;
            ++frac_digits;
        }
    }
    // 5. and .5 are numbers, a lone . is not.
    if (int_digits == 0 && frac_digits == 0) return error_here("invalid number");
    long exponent = 0;
    if (peek() == 'e' || peek() == 'E') {
        is_float = true;
        ++i_;
        bool exp_negative = false;
        if (peek() == '+' || peek() == '-') {
            exp_negative = peek() == '-';
            ++i_;
        }
        if (!is_digit(peek())) return error_here("invalid number");
        while (is_digit(peek())) {
            // The exponent is used only to tell overflow from underflow below, since from_chars
            // reads the digits itself; the cap keeps the long from overflowing.
            if (exponent < 100000) exponent = exponent * 10 + (peek() - '0');
            ++i_;
        }
        if (exp_negative) exponent = -exponent;
    }
    // Digits, fraction and exponent without the sign, which emit_float and emit_integer apply.
    std::string_view digits = s_.substr(int_start, i_ - int_start);
    if (!is_float) {
        std::uint64_t v = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
        if (ec == std::errc{}) return emit_integer(v);
        // E.g. 18446744073709551616 is 2^64, one more than uint64_t holds.
        is_float = true;  // too large for 64 bits: read as a floating-point number
    }
    double d = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), d);
    if (ec == std::errc::result_out_of_range) {
        // Overflow or underflow: tell them apart by the decimal exponent of the first digit.
        long magnitude = exponent;
        // magnitude approximates the decimal exponent of the first significant digit. Example:
        // 1e400 gives 400 + 1 = 401, an overflow and an error. 0.001e-400 counts two zeros after
        // the point and gives -402, an underflow read as 0.
        if (int_digits > 0 && s_[int_start] != '0') {
            magnitude += static_cast<long>(int_digits);
        } else {
            std::size_t z = int_start + int_digits + 1;
            while (z < s_.size() && s_[z] == '0') {
                --magnitude;
                ++z;
            }
        }
        if (magnitude > 0) return error("number out of range", i_);
        d = 0;
    } else if (ec != std::errc{}) {
        return error("invalid number", i_);
    }
    return emit_float(d);
}

bool Json5Parser::value_or_open() {
    if (!skip_space()) return false;
    if (at_end()) return error_here("EOF while parsing a value");
    char c = peek();
    switch (c) {
        case '{':
        case '[':
            // before and after span the bracket itself, so the sink sees where the container
            // opens.
            place_.before = i_;
            ++i_;
            place_.after = i_;
            open_.push_back(c);
            return c == '{' ? sink_.start_object() : sink_.start_array();
        case '"':
        case '\'':
            if (!read_string(c, scratch_)) return false;
            after_token();
            return sink_.string(scratch_);
        default:
            break;
    }
    // The comma operator records the token's end before the sink sees it.
    if (match_word("null")) return after_token(), sink_.null();
    if (match_word("true")) return after_token(), sink_.boolean(true);
    if (match_word("false")) return after_token(), sink_.boolean(false);
    // Any start a number may have: a sign, a digit, a point, Infinity or NaN.
    if (is_digit(c) || c == '-' || c == '+' || c == '.' || c == 'I' || c == 'N') {
        return read_number();
    }
    return error_here("expected value");
}

void Json5Parser::run() {
    // A value was just opened or completed; loop until the outermost one closes.
    if (!value_or_open()) return;
    // A scalar at the top leaves the stack empty and skips the loop. just_opened means the next
    // thing may be the close or a first member, with no comma before it.
    bool just_opened = !open_.empty();
    while (!open_.empty()) {
        if (!skip_space()) return;
        char top = open_.back();
        char close = top == '{' ? '}' : ']';
        if (!just_opened) {
            // After a member or element: a comma (maybe trailing) or the close.
            if (peek() == ',') {
                // After a comma the close may follow, which allows one trailing comma; a second
                // comma reaches value_or_open and is refused.
                ++i_;
                if (!skip_space()) return;
            } else if (peek() != close) {
                if (at_end())
                    return (void)error_here(top == '{' ? "EOF while parsing an object"
                                                       : "EOF while parsing a list");
                return (void)error_here(top == '{' ? "expected `,` or `}`" : "expected `,` or `]`");
            }
        }
        if (peek() == close) {
            ++i_;
            after_token();
            open_.pop_back();
            if (!(top == '{' ? sink_.end_object() : sink_.end_array())) return;
            just_opened = false;
            continue;
        }
        if (top == '{') {
            if (at_end()) return (void)error_here("EOF while parsing an object");
            if (!read_key(scratch_)) return;
            after_token();
            // The key goes to the sink before the colon is checked.
            if (!sink_.key(scratch_) || !skip_space()) return;
            if (peek() != ':')
                return (void)error_here(at_end() ? "EOF while parsing an object" : "expected `:`");
            ++i_;
        }
        std::size_t depth = open_.size();
        if (!value_or_open()) return;
        // The value just read opened a container exactly when the stack grew, and then its first
        // member comes without a comma.
        just_opened = open_.size() > depth;
    }
    if (!skip_space()) return;
    // Only white space and comments may follow the top value.
    if (!at_end()) error_here("trailing characters");
}

}  // namespace

// The parser lives only for this call, and with it the TextPlace the sink points to.
void drive_json5(std::string_view text, Sink& sink) {
    Json5Parser parser(text, sink);
    parser.run();
}

}  // namespace detail
}  // namespace yelt::json

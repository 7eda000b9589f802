#include "common/json_reader.hpp"

#include <locale.h>
#include <stdlib.h>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/json_chars.hpp"
#include "common/json_errors.hpp"
#include "common/json_record.hpp"
#include "common/json_sink.hpp"
#include "common/utf8.hpp"

namespace yelt::json {

std::expected<Value, std::string> parse(std::string_view text) {
    return detail::parse_any(text, false);
}

namespace detail {
namespace {

bool is_number_byte(char c) {
    return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
}

bool is_space(char c) {
    return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

// The C locale, for reading numbers whatever the program's locale is (GTK takes the user's, whose
// decimal mark may be a comma). Made once; none when it cannot be made (out of memory), and then
// asked for again at the next number.
locale_t c_locale() {
    static std::atomic<locale_t> made{};
    if (locale_t c = made.load(std::memory_order_acquire)) return c;
    locale_t c = newlocale(LC_ALL_MASK, "C", locale_t{});
    if (c == locale_t{}) return c;
    locale_t earlier{};
    if (made.compare_exchange_strong(earlier, c, std::memory_order_acq_rel)) return c;
    freelocale(c);  // another thread made it first
    return earlier;
}

// The strict reader over one contiguous text. A malformed text is reported as the rule that failed
// and the offset of the byte that showed it (a byte looked at counts as read; a token that is
// well-formed but not allowed where it stands is placed after its end), in the reader's own error
// texts.
class FastReader {
  public:
    FastReader(std::string_view text, Sink& sink)
        : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), sink_(sink) {
        place_.text = text;
        sink_.place = &place_;
    }

    // True when the text was read whole; false when the sink stopped or the text is malformed
    // (the sink has then been told why).
    bool run();
    // Reports a byte-order mark at the start (no JSON white space).
    bool refuse_byte_order_mark() { return fail("expected value", 1); }

  private:
    // Where the grammar stands when a token does not fit.
    enum class Expect : std::uint8_t { Value, Key, Colon, AfterMember, End };
    // One token as a lexer reads it from `at`: where it ends, or why it is malformed.
    struct Token {
        const char* end = nullptr;  // null when malformed
        std::string_view what;
        std::size_t offset = 0;
    };

    std::size_t offset(const char* p) const { return static_cast<std::size_t>(p - begin_); }
    bool fail(std::string_view what, std::size_t offset) {
        offset = std::min(offset, this->offset(end_));
        if (quiet_) {
            quiet_what_ = what;
            quiet_offset_ = offset;
        } else {
            sink_.syntax_error(SyntaxError{what, offset});
        }
        return false;
    }
    // The byte at `p` showed the fault (at the end: the end).
    bool fail_at(std::string_view what, const char* p) {
        return fail(what, offset(p) + (p != end_ ? 1 : 0));
    }
    void skip_space() {
        while (p_ != end_ && is_space(*p_))
            ++p_;
    }
    bool read_string();  // into scratch_, p_ at the opening quote
    bool read_escape();
    bool read_number();
    bool read_literal(std::string_view word);
    [[nodiscard]] Token lex(const char* at);
    bool unexpected(Expect where);
    bool leading_zero();
    [[nodiscard]] bool after_comma(const char* p) const;
    // The text for a literal that starts at `at` and breaks off: "expected ident" only for one
    // that the text starts with, as the texts have always said.
    [[nodiscard]] std::string_view broken_literal(const char* at) const {
        return at == begin_ ? "expected ident" : "expected value";
    }

    // A malformed token sets these instead of reporting, while lex() looks ahead.
    bool quiet_ = false;
    std::string_view quiet_what_;
    std::size_t quiet_offset_ = 0;

    const char* begin_;
    const char* p_;
    const char* end_;
    Sink& sink_;
    TextPlace place_;
    std::string scratch_;
    std::vector<char> open_;
};

bool FastReader::read_escape() {
    // p_ at the backslash
    if (end_ - p_ < 2) return fail_at("invalid escape", end_);
    const char c = p_[1];
    p_ += 2;
    switch (c) {
        case '"':
        case '\\':
        case '/':
            scratch_ += c;
            return true;
        case 'b':
            scratch_ += '\b';
            return true;
        case 'f':
            scratch_ += '\f';
            return true;
        case 'n':
            scratch_ += '\n';
            return true;
        case 'r':
            scratch_ += '\r';
            return true;
        case 't':
            scratch_ += '\t';
            return true;
        case 'u':
            break;
        default:
            return fail_at("invalid escape", p_ - 1);
    }
    auto hex4 = [&](std::uint32_t& out) {
        out = 0;
        for (int i = 0; i < 4; ++i) {
            const int d = p_ + i != end_ ? hex_digit(p_[i]) : -1;
            if (d < 0) return fail_at("invalid escape", p_ + i);
            out = (out << 4) | static_cast<std::uint32_t>(d);
        }
        p_ += 4;
        return true;
    };
    std::uint32_t cp = 0;
    if (!hex4(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("invalid unicode code point", offset(p_));
    if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (p_ == end_ || p_[0] != '\\') return fail_at("lone leading surrogate in hex escape", p_);
        if (p_ + 1 == end_ || p_[1] != 'u')
            return fail_at("lone leading surrogate in hex escape", p_ + 1);
        p_ += 2;
        std::uint32_t low = 0;
        if (!hex4(low)) return false;
        if (low < 0xDC00 || low > 0xDFFF)
            return fail("lone leading surrogate in hex escape", offset(p_));
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    utf8::append(scratch_, cp);
    return true;
}

bool FastReader::read_string() {
    ++p_;
    scratch_.clear();
    for (;;) {
        const char* run = p_;
#if defined(__SSE2__)
        // Sixteen bytes at a time up to the next quote, backslash, control or non-ASCII byte (a
        // signed compare below 0x20 catches both of the latter).
        const __m128i quote = _mm_set1_epi8('"');
        const __m128i backslash = _mm_set1_epi8('\\');
        const __m128i space = _mm_set1_epi8(0x20);
        while (end_ - p_ >= 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
            const __m128i hit =
                _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                             _mm_cmplt_epi8(v, space));
            const int mask = _mm_movemask_epi8(hit);
            if (mask != 0) {
                p_ += __builtin_ctz(static_cast<unsigned>(mask));
                break;
            }
            p_ += 16;
        }
#endif
        while (p_ != end_) {
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
            ++p_;
        }
        scratch_.append(run, p_);
        if (p_ == end_) return fail_at("EOF while parsing a string", p_);
        const auto c = static_cast<unsigned char>(*p_);
        if (c == '"') {
            ++p_;
            return true;
        }
        if (c == '\\') {
            if (!read_escape()) return false;
            continue;
        }
        if (c < 0x20)
            return fail_at("control character (\\u0000-\\u001F) found while parsing a string", p_);
        const utf8::Decoded d = utf8::decode(std::string_view(p_, end_), 0);
        if (!d.valid) {
            // A byte that cannot start a sequence is the failure itself; otherwise it is the byte
            // after the sequence's well-formed start (or the end, where the text cuts it).
            const auto lead = static_cast<unsigned char>(*p_);
            const bool bad_lead = lead < 0xC2 || lead > 0xF4;
            return fail_at("invalid unicode code point", p_ + (bad_lead ? 0 : d.length));
        }
        const std::size_t n = d.length;
        scratch_.append(p_, n);
        p_ += n;
    }
}

bool FastReader::read_literal(std::string_view word) {
    for (std::size_t i = 1; i < word.size(); ++i) {
        if (p_ + i == end_ || p_[i] != word[i]) return fail_at(broken_literal(p_), p_ + i);
    }
    p_ += word.size();
    place_.after = offset(p_);
    return true;
}

bool FastReader::read_number() {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    auto digit = [&] { return p_ != end_ && *p_ >= '0' && *p_ <= '9'; };
    if (!digit()) return fail_at("invalid number", p_);
    std::uint64_t magnitude = 0;
    bool overflow = false;
    if (*p_ == '0') {
        ++p_;
        if (digit()) return leading_zero();
    } else {
        while (digit()) {
            const auto d = static_cast<std::uint64_t>(*p_ - '0');
            if (magnitude > (UINT64_MAX - d) / 10) overflow = true;
            magnitude = magnitude * 10 + d;
            ++p_;
        }
    }
    bool is_float = false;
    if (p_ != end_ && *p_ == '.') {
        ++p_;
        if (!digit()) return fail_at("invalid number", p_);
        while (digit())
            ++p_;
        is_float = true;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
        ++p_;
        if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
        if (!digit()) return fail_at("invalid number", p_);
        while (digit())
            ++p_;
        is_float = true;
    }
    // The lexer path places a number one byte further when a number byte follows it (only in
    // malformed text); the same here keeps the places of the sink's messages equal.
    place_.after = offset(p_) + (p_ != end_ && is_number_byte(*p_) ? 1 : 0);
    if (!is_float && !overflow) {
        if (!negative) return sink_.pos_int(magnitude);
        // "-0" is read as the float -0.0, so a record's integer field refuses it.
        if (magnitude == 0) return sink_.floating(-0.0);
        if (magnitude <= std::uint64_t{1} << 63)
            return sink_.neg_int(static_cast<std::int64_t>(0 - magnitude));
    }
    const locale_t c = c_locale();
    if (c == locale_t{}) return fail("number cannot be read: out of memory", offset(p_));
    char small[64];
    std::string large;
    const auto length = static_cast<std::size_t>(p_ - start);
    const char* token = small;
    if (length < sizeof small) {
        std::memcpy(small, start, length);
        small[length] = '\0';
    } else {
        large.assign(start, length);
        token = large.c_str();
    }
    const double d = strtod_l(token, nullptr, c);
    if (!std::isfinite(d)) return fail("number out of range", offset(p_));
    return sink_.floating(d);
}

FastReader::Token FastReader::lex(const char* at) {
    Token token;
    if (at == end_) {
        token.end = end_;
        return token;
    }
    switch (*at) {
        case '{':
        case '}':
        case '[':
        case ']':
        case ':':
        case ',':
            token.end = at + 1;
            return token;
        case 't':
        case 'f':
        case 'n': {
            const std::string_view word = *at == 't' ? "true" : *at == 'f' ? "false" : "null";
            for (std::size_t i = 1; i < word.size(); ++i) {
                if (at + i == end_ || at[i] != word[i]) {
                    token.what = broken_literal(at);
                    token.offset = offset(at + i) + (at + i != end_ ? 1 : 0);
                    return token;
                }
            }
            token.end = at + word.size();
            return token;
        }
        default:
            break;
    }
    if (*at != '"' && *at != '-' && (*at < '0' || *at > '9')) {
        token.what = "expected value";
        token.offset = offset(at) + 1;
        return token;
    }
    // A string or a number: read as a value would be, with what it reports kept aside.
    const char* saved_p = p_;
    const bool saved_quiet = quiet_;
    const TextPlace saved_place = place_;
    quiet_ = true;
    p_ = at;
    bool ok = true;
    if (*at == '"') {
        ok = read_string();
    } else {
        // Only the shape of the number: a lexer ends it where the grammar of one ends.
        if (*p_ == '-') ++p_;
        auto digit = [&] { return p_ != end_ && *p_ >= '0' && *p_ <= '9'; };
        auto cut = [&] { return fail_at("invalid number", p_); };
        if (!digit()) {
            ok = cut();
        } else {
            if (*p_ == '0') {
                ++p_;
            } else {
                while (digit())
                    ++p_;
            }
            if (ok && p_ != end_ && *p_ == '.') {
                ++p_;
                if (!digit()) ok = cut();
                while (ok && digit())
                    ++p_;
            }
            if (ok && p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
                ++p_;
                if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
                if (!digit()) ok = cut();
                while (ok && digit())
                    ++p_;
            }
        }
    }
    if (ok) {
        token.end = p_;
    } else {
        token.what = quiet_what_;
        token.offset = quiet_offset_;
    }
    p_ = saved_p;
    quiet_ = saved_quiet;
    place_ = saved_place;
    return token;
}

bool FastReader::after_comma(const char* p) const {
    while (p != begin_) {
        const char c = *--p;
        if (!is_space(c)) return c == ',';
    }
    return false;
}

// p_ at a token that does not fit where the grammar stands (or at the end of the text).
bool FastReader::unexpected(Expect where) {
    const Token token = lex(p_);
    // Once the value is complete, whatever follows is the same fault.
    if (where == Expect::End)
        return fail("trailing characters", token.end ? offset(token.end) : token.offset);
    if (!token.end) return fail(token.what, token.offset);
    if (p_ == end_) {
        if (where == Expect::Value) return fail("EOF while parsing a value", offset(end_));
        return fail(
            open_.back() == '{' ? "EOF while parsing an object" : "EOF while parsing a list",
            offset(end_));
    }
    const std::size_t at = offset(token.end);
    switch (where) {
        case Expect::Value:
            return fail(*p_ == ']' && after_comma(p_) ? "trailing comma" : "expected value", at);
        case Expect::Key:
            return fail(*p_ == '}' && after_comma(p_) ? "trailing comma" : "key must be a string",
                        at);
        case Expect::Colon:
            return fail("expected `:`", at);
        default:
            return fail(open_.back() == '{' ? "expected `,` or `}`" : "expected `,` or `]`", at);
    }
}

// p_ at a digit right after a number's leading zero: the zero is a number of its own, and the
// digits after it are a second number where none may stand.
bool FastReader::leading_zero() {
    const Token token = lex(p_);
    const std::size_t at = token.end ? offset(token.end) : token.offset;
    return fail(open_.empty() ? "trailing characters" : "invalid number", at);
}

bool FastReader::run() {
    enum class Next : std::uint8_t { Value, Key, AfterValue };
    Next next = Next::Value;
    for (;;) {
        skip_space();
        switch (next) {
            case Next::Value: {
                if (p_ == end_) return unexpected(Expect::Value);
                switch (*p_) {
                    case '{':
                    case '[': {
                        const bool object = *p_ == '{';
                        place_.before = offset(p_);
                        ++p_;
                        place_.after = offset(p_);
                        if (!(object ? sink_.start_object() : sink_.start_array())) return false;
                        open_.push_back(object ? '{' : '[');
                        skip_space();
                        if (p_ != end_ && *p_ == (object ? '}' : ']')) {
                            ++p_;
                            place_.after = offset(p_);
                            open_.pop_back();
                            if (!(object ? sink_.end_object() : sink_.end_array())) return false;
                            next = Next::AfterValue;
                        } else {
                            next = object ? Next::Key : Next::Value;
                        }
                        continue;
                    }
                    case '"':
                        if (!read_string()) return false;
                        place_.after = offset(p_);
                        if (!sink_.string(scratch_)) return false;
                        break;
                    case 't':
                        if (!read_literal("true")) return false;
                        if (!sink_.boolean(true)) return false;
                        break;
                    case 'f':
                        if (!read_literal("false")) return false;
                        if (!sink_.boolean(false)) return false;
                        break;
                    case 'n':
                        if (!read_literal("null")) return false;
                        if (!sink_.null()) return false;
                        break;
                    default:
                        if (*p_ != '-' && (*p_ < '0' || *p_ > '9'))
                            return unexpected(Expect::Value);
                        if (!read_number()) return false;
                        break;
                }
                next = Next::AfterValue;
                continue;
            }
            case Next::Key:
                if (p_ == end_ || *p_ != '"') return unexpected(Expect::Key);
                if (!read_string()) return false;
                place_.after = offset(p_);
                if (!sink_.key(scratch_)) return false;
                skip_space();
                if (p_ == end_ || *p_ != ':') return unexpected(Expect::Colon);
                ++p_;
                next = Next::Value;
                continue;
            case Next::AfterValue: {
                if (open_.empty()) return p_ == end_ || unexpected(Expect::End);
                if (p_ == end_) return unexpected(Expect::AfterMember);
                const bool object = open_.back() == '{';
                if (*p_ == ',') {
                    ++p_;
                    next = object ? Next::Key : Next::Value;
                    continue;
                }
                if (*p_ != (object ? '}' : ']')) return unexpected(Expect::AfterMember);
                ++p_;
                place_.after = offset(p_);
                open_.pop_back();
                if (!(object ? sink_.end_object() : sink_.end_array())) return false;
                continue;
            }
        }
    }
}

}  // namespace

void drive_strict(std::string_view text, Sink& sink) {
    FastReader reader(text, sink);
    // A byte-order mark is no JSON white space.
    if (text.starts_with("\xEF\xBB\xBF")) {
        (void)reader.refuse_byte_order_mark();
        return;
    }
    (void)reader.run();
}

}  // namespace detail
}  // namespace yelt::json

#include "common/json_reader.hpp"

#include <locale.h>
#include <stdlib.h>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <nlohmann/json.hpp>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/json_chars.hpp"
#include "common/json_errors.hpp"
#include "common/json_record.hpp"
#include "common/json_sink.hpp"

namespace yelt::json {

std::expected<Value, std::string> parse(std::string_view text) {
    return detail::parse_any(text, false);
}

namespace detail {
namespace {

// A byte iterator that tells how far nlohmann's lexer has read, so events can be placed in the
// text (the lexer's own position is not visible to a SAX handler).
class TrackedIterator {
  public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = char;

    TrackedIterator() = default;
    TrackedIterator(const char* p, const char** read) : p_(p), read_(read) {}
    // nlohmann's lexer takes a NUL byte for the end of the input; handing it another byte that no
    // JSON token may contain makes it refuse the NUL in place (inside a string and outside).
    value_type operator*() const { return *p_ == '\0' ? '\x01' : *p_; }
    TrackedIterator& operator++() {
        ++p_;
        *read_ = p_;
        return *this;
    }
    TrackedIterator operator++(int) {
        TrackedIterator old = *this;
        ++*this;
        return old;
    }
    bool operator==(const TrackedIterator& other) const { return p_ == other.p_; }

  private:
    const char* p_ = nullptr;
    const char** read_ = nullptr;
};

bool is_number_byte(char c) {
    return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
}

// Turns nlohmann's SAX calls into sink events placed in the text, and its syntax errors into
// serde_json's wording.
class StrictAdapter {
  public:
    using number_integer_t = nlohmann::json::number_integer_t;
    using number_unsigned_t = nlohmann::json::number_unsigned_t;
    using number_float_t = nlohmann::json::number_float_t;
    using string_t = nlohmann::json::string_t;
    using binary_t = nlohmann::json::binary_t;

    StrictAdapter(std::string_view text, Sink& sink) : text_(text), sink_(sink) {
        place_.text = text;
        sink_.place = &place_;
    }

    const char* read = nullptr;  // first byte the lexer has not taken yet

    bool null() { return after_token(), finish(sink_.null()); }
    bool boolean(bool b) { return after_token(), finish(sink_.boolean(b)); }
    bool number_integer(number_integer_t n) {
        after_number();
        // serde_json reads "-0" as the float -0.0, so a record's integer field refuses it.
        if (n == 0) return finish(is_minus_zero() ? sink_.floating(-0.0) : sink_.pos_int(0));
        return finish(sink_.neg_int(n));
    }
    bool number_unsigned(number_unsigned_t n) { return after_number(), finish(sink_.pos_int(n)); }
    bool number_float(number_float_t d, const string_t&) {
        return after_number(), finish(sink_.floating(d));
    }
    bool string(string_t& s) { return after_token(), finish(sink_.string(s)); }
    bool binary(binary_t&) { return false; }  // never produced from JSON text
    bool start_object(std::size_t) {
        bracket();
        open_.push_back('{');
        return sink_.start_object();
    }
    bool key(string_t& k) { return after_token(), sink_.key(k); }
    bool end_object() {
        after_token();
        open_.pop_back();
        return finish(sink_.end_object());
    }
    bool start_array(std::size_t) {
        bracket();
        open_.push_back('[');
        return sink_.start_array();
    }
    bool end_array() {
        after_token();
        open_.pop_back();
        return finish(sink_.end_array());
    }
    bool parse_error(std::size_t position, const std::string& last_token,
                     const nlohmann::detail::exception& ex) {
        std::size_t offset = std::min(position, text_.size());
        sink_.syntax_error(SyntaxError{message_for(ex, last_token, offset), offset});
        return false;
    }

  private:
    std::size_t offset_of(const char* p) const {
        return p ? static_cast<std::size_t>(p - text_.data()) : 0;
    }
    void after_token() { place_.after = offset_of(read); }
    void bracket() {
        place_.after = offset_of(read);
        place_.before = place_.after - 1;
    }
    // The lexer reads one byte past a number (unless the text ends there).
    void after_number() {
        std::size_t end = offset_of(read);
        if (end > 0 && !is_number_byte(text_[end - 1])) --end;
        place_.after = end;
    }
    // The integer 0 just read was written "-0" (an integer 0 has no other spelling).
    bool is_minus_zero() const { return place_.after >= 2 && text_[place_.after - 2] == '-'; }
    bool finish(bool ok) {
        if (ok && open_.empty()) complete_ = true;
        return ok;
    }

    std::string_view message_for(const nlohmann::detail::exception& ex,
                                 const std::string& last_token, std::size_t offset) const {
        std::string_view what = ex.what();
        if (ex.id == 406) return "number out of range";
        if (complete_) return "trailing characters";
        auto has = [&](std::string_view part) { return what.find(part) != std::string_view::npos; };
        if (has("; last read:")) {  // the lexer refused the token
            if (has("control character")) {
                return "control character (\\u0000-\\u001F) found while parsing a string";
            }
            if (has("missing closing quote")) return "EOF while parsing a string";
            if (has("ill-formed UTF-8")) return "invalid unicode code point";
            if (has("surrogate U+D800")) return "lone leading surrogate in hex escape";
            if (has("surrogate U+DC00")) return "invalid unicode code point";
            if (has("invalid string")) return "invalid escape";
            if (has("invalid number")) return "invalid number";
            if (has("invalid literal") && !last_token.empty() &&
                (last_token[0] == 't' || last_token[0] == 'f' || last_token[0] == 'n'))
                return "expected ident";
            return "expected value";
        }
        // "01": the lexer reads two numbers where serde_json sees one malformed number.
        std::size_t token = offset >= last_token.size() ? offset - last_token.size() : 0;
        if (token > 0 && text_[token - 1] == '0' && token < text_.size() && text_[token] >= '0' &&
            text_[token] <= '9' &&
            (token < 2 || !is_number_byte(text_[token - 2]) || text_[token - 2] == '-'))
            return "invalid number";
        if (has("unexpected end of input")) {
            if (has("while parsing value")) return "EOF while parsing a value";
            return open_.empty() || open_.back() == '{' ? "EOF while parsing an object"
                                                        : "EOF while parsing a list";
        }
        // The token before the offending one decides between a trailing comma and the rest.
        auto after_comma = [&] {
            std::size_t i = offset > 0 ? offset - 1 : 0;  // the offending byte
            while (i > 0) {
                char c = text_[--i];
                if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return c == ',';
            }
            return false;
        };
        if (has("while parsing object key")) {
            return has("unexpected '}'") && after_comma() ? "trailing comma"
                                                          : "key must be a string";
        }
        if (has("while parsing object separator")) return "expected `:`";
        if (has("while parsing object -")) return "expected `,` or `}`";
        if (has("while parsing array")) return "expected `,` or `]`";
        if (has("unexpected ']'") && after_comma()) return "trailing comma";
        return "expected value";
    }

    std::string_view text_;
    Sink& sink_;
    TextPlace place_;
    std::vector<char> open_;
    bool complete_ = false;
};

// Takes every event, so that the text alone decides the first syntax error.
class AcceptAll final : public Sink {
  public:
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool pos_int(std::uint64_t) override { return true; }
    bool neg_int(std::int64_t) override { return true; }
    bool floating(double) override { return true; }
    bool string(std::string&) override { return true; }
    bool start_object() override { return true; }
    bool key(std::string&) override { return true; }
    bool end_object() override { return true; }
    bool start_array() override { return true; }
    bool end_array() override { return true; }
    void syntax_error(const SyntaxError& e) override { error = e; }
    std::optional<SyntaxError> error;
};

void drive_lexer(std::string_view text, Sink& sink) {
    StrictAdapter adapter(text, sink);
    const char* begin = text.data();
    TrackedIterator first(begin, &adapter.read);
    TrackedIterator last(begin + text.size(), &adapter.read);
    adapter.read = begin;
    try {
        nlohmann::json::sax_parse(first, last, &adapter, nlohmann::json::input_format_t::json, true,
                                  false);
    } catch (const std::exception& e) {  // allocation failure; the SAX path throws nothing else
        sink.syntax_error(SyntaxError{e.what(), 0});
    }
}

bool is_space(char c) {
    return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

// The length of the well-formed UTF-8 sequence at `p` (its first byte is 0x80 or above), or 0.
std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
    auto in = [](unsigned char c, unsigned lo, unsigned hi) { return c >= lo && c <= hi; };
    const std::size_t left = static_cast<std::size_t>(end - p);
    const unsigned char c = p[0];
    if (in(c, 0xC2, 0xDF)) return left >= 2 && in(p[1], 0x80, 0xBF) ? 2 : 0;
    if (in(c, 0xE0, 0xEF)) {
        if (left < 3) return 0;
        const unsigned lo = c == 0xE0 ? 0xA0 : 0x80;
        const unsigned hi = c == 0xED ? 0x9F : 0xBF;
        return in(p[1], lo, hi) && in(p[2], 0x80, 0xBF) ? 3 : 0;
    }
    if (in(c, 0xF0, 0xF4)) {
        if (left < 4) return 0;
        const unsigned lo = c == 0xF0 ? 0x90 : 0x80;
        const unsigned hi = c == 0xF4 ? 0x8F : 0xBF;
        return in(p[1], lo, hi) && in(p[2], 0x80, 0xBF) && in(p[3], 0x80, 0xBF) ? 4 : 0;
    }
    return 0;
}

// The strict reader over one contiguous text: the same acceptance, events and event places as the
// lexer path, without its per-byte cost. It only tells that the text is malformed; the wording
// and position of a syntax error come from the lexer path, run again over the same text.
class FastReader {
  public:
    FastReader(std::string_view text, Sink& sink)
        : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), sink_(sink) {
        place_.text = text;
        sink_.place = &place_;
    }

    // True when the text was read whole; false when the sink stopped or `malformed` was set.
    bool run();
    bool malformed = false;

  private:
    std::size_t offset(const char* p) const { return static_cast<std::size_t>(p - begin_); }
    bool bad() {
        malformed = true;
        return false;
    }
    void skip_space() {
        while (p_ != end_ && is_space(*p_))
            ++p_;
    }
    bool read_string();  // into scratch_, p_ at the opening quote
    bool read_escape();
    bool read_number();
    bool read_literal(std::string_view word);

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
    if (end_ - p_ < 2) return false;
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
            return false;
    }
    auto hex4 = [&](std::uint32_t& out) {
        if (end_ - p_ < 4) return false;
        out = 0;
        for (int i = 0; i < 4; ++i) {
            const int d = hex_digit(p_[i]);
            if (d < 0) return false;
            out = (out << 4) | static_cast<std::uint32_t>(d);
        }
        p_ += 4;
        return true;
    };
    std::uint32_t cp = 0;
    if (!hex4(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
        p_ += 2;
        std::uint32_t low = 0;
        if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(scratch_, cp);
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
        if (p_ == end_) return false;
        const auto c = static_cast<unsigned char>(*p_);
        if (c == '"') {
            ++p_;
            return true;
        }
        if (c == '\\') {
            if (!read_escape()) return false;
            continue;
        }
        if (c < 0x20) return false;
        const std::size_t n = utf8_sequence(reinterpret_cast<const unsigned char*>(p_),
                                            reinterpret_cast<const unsigned char*>(end_));
        if (n == 0) return false;
        scratch_.append(p_, n);
        p_ += n;
    }
}

bool FastReader::read_literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::string_view(p_, word.size()) != word)
        return false;
    p_ += word.size();
    place_.after = offset(p_);
    return true;
}

bool FastReader::read_number() {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    auto digit = [&] { return p_ != end_ && *p_ >= '0' && *p_ <= '9'; };
    if (!digit()) return bad();
    std::uint64_t magnitude = 0;
    bool overflow = false;
    if (*p_ == '0') {
        ++p_;
        if (digit()) return bad();  // a leading zero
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
        if (!digit()) return bad();
        while (digit())
            ++p_;
        is_float = true;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
        ++p_;
        if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
        if (!digit()) return bad();
        while (digit())
            ++p_;
        is_float = true;
    }
    // The lexer path places a number one byte further when a number byte follows it (only in
    // malformed text); the same here keeps the places of the sink's messages equal.
    place_.after = offset(p_) + (p_ != end_ && is_number_byte(*p_) ? 1 : 0);
    if (!is_float && !overflow) {
        if (!negative) return sink_.pos_int(magnitude);
        // serde_json reads "-0" as the float -0.0, so a record's integer field refuses it.
        if (magnitude == 0) return sink_.floating(-0.0);
        if (magnitude <= std::uint64_t{1} << 63)
            return sink_.neg_int(static_cast<std::int64_t>(0 - magnitude));
    }
    // In the C locale whatever the program's is.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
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
    const double d = strtod_l(token, nullptr, c_locale);
    if (!std::isfinite(d)) return bad();  // "number out of range"
    return sink_.floating(d);
}

bool FastReader::run() {
    enum class Next : std::uint8_t { Value, Key, AfterValue };
    Next next = Next::Value;
    for (;;) {
        skip_space();
        switch (next) {
            case Next::Value: {
                if (p_ == end_) return bad();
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
                        if (!read_string()) return bad();
                        place_.after = offset(p_);
                        if (!sink_.string(scratch_)) return false;
                        break;
                    case 't':
                        if (!read_literal("true")) return bad();
                        if (!sink_.boolean(true)) return false;
                        break;
                    case 'f':
                        if (!read_literal("false")) return bad();
                        if (!sink_.boolean(false)) return false;
                        break;
                    case 'n':
                        if (!read_literal("null")) return bad();
                        if (!sink_.null()) return false;
                        break;
                    default:
                        if (*p_ != '-' && (*p_ < '0' || *p_ > '9')) return bad();
                        if (!read_number()) return false;
                        break;
                }
                next = Next::AfterValue;
                continue;
            }
            case Next::Key:
                if (p_ == end_ || *p_ != '"' || !read_string()) return bad();
                place_.after = offset(p_);
                if (!sink_.key(scratch_)) return false;
                skip_space();
                if (p_ == end_ || *p_ != ':') return bad();
                ++p_;
                next = Next::Value;
                continue;
            case Next::AfterValue: {
                if (open_.empty()) return p_ == end_ || bad();
                if (p_ == end_) return bad();
                const bool object = open_.back() == '{';
                if (*p_ == ',') {
                    ++p_;
                    next = object ? Next::Key : Next::Value;
                    continue;
                }
                if (*p_ != (object ? '}' : ']')) return bad();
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
    // A byte-order mark is no JSON white space (nlohmann would skip it).
    if (text.starts_with("\xEF\xBB\xBF")) {
        sink.syntax_error(SyntaxError{"expected value", 1});
        return;
    }
    if (reader.run() || !reader.malformed) return;
    // Malformed text is rare: the lexer path words the error, over the text alone (every event
    // before the error has already been taken by the sink).
    AcceptAll words;
    drive_lexer(text, words);
    sink.syntax_error(words.error.value_or(SyntaxError{"expected value", 0}));
}

}  // namespace detail
}  // namespace yelt::json

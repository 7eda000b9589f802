#include "json_reader/library_oracle.hpp"

#include <algorithm>
#include <exception>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace yelt::fuzz {
namespace {

using json::detail::Sink;
using json::detail::SyntaxError;
using json::detail::TextPlace;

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

// Turns nlohmann's SAX calls into sink events placed in the text, and its syntax errors into the
// reader's error texts.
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
        const bool minus = text_[after_number()] == '-';
        // "-0" is read as the float -0.0, so a record's integer field refuses it.
        if (n == 0) return finish(minus ? sink_.floating(-0.0) : sink_.pos_int(0));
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
    void after_token() { token_end_ = place_.after = offset_of(read); }
    void bracket() {
        after_token();
        place_.before = place_.after - 1;
    }
    // The lexer reads one byte past a number (unless the text ends there); the place is one byte
    // late when that byte could go on a number, as the reader's is. Returns where it starts.
    std::size_t after_number() {
        const std::size_t start = token_start(text_.size() + 1);
        std::size_t end = start;
        auto digits = [&] {
            while (end < text_.size() && text_[end] >= '0' && text_[end] <= '9')
                ++end;
        };
        if (end < text_.size() && text_[end] == '-') ++end;
        if (end < text_.size() && text_[end] == '0') {
            ++end;
        } else {
            digits();
        }
        if (end < text_.size() && text_[end] == '.') {
            ++end;
            digits();
        }
        if (end < text_.size() && (text_[end] == 'e' || text_[end] == 'E')) {
            ++end;
            if (end < text_.size() && (text_[end] == '+' || text_[end] == '-')) ++end;
            digits();
        }
        token_end_ = end;
        place_.after = end + (end < text_.size() && is_number_byte(text_[end]) ? 1 : 0);
        return start;
    }
    bool finish(bool ok) {
        if (ok && open_.empty()) complete_ = true;
        return ok;
    }

    // Where the refused token starts: after the last event's token, past white space and the ','
    // and ':' tokens that give no event (the byte at offset - 1 belongs to the refused token).
    std::size_t token_start(std::size_t offset) const {
        const std::size_t last = offset > 0 ? offset - 1 : 0;
        std::size_t i = token_end_;
        for (;;) {
            while (i < last &&
                   (text_[i] == ' ' || text_[i] == '\t' || text_[i] == '\n' || text_[i] == '\r'))
                ++i;
            if (i < last && (text_[i] == ',' || text_[i] == ':')) {
                ++i;
                continue;
            }
            return i;
        }
    }
    static std::size_t raw_length(std::string_view token) {
        std::size_t length = 0;
        for (std::size_t i = 0; i < token.size(); ++length)
            i +=
                token.substr(i, 3) == "<U+" && i + 8 <= token.size() && token[i + 7] == '>' ? 8 : 1;
        return length;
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
        // "01": the lexer reads two numbers where the reader sees one malformed number. The token
        // text shows control characters as "<U+001F>": counted as the one byte they stand for.
        const std::size_t length = raw_length(last_token);
        std::size_t token = offset >= length ? offset - length : 0;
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
    std::size_t token_end_ = 0;  // where the last event's token ends
};

void drive_library(std::string_view text, Sink& sink) {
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

}  // namespace

void drive_reference(std::string_view text, json::detail::Sink& sink) {
    // A byte-order mark is no JSON white space (nlohmann would skip it), and a 0xEF that starts no
    // mark cannot start a value either (nlohmann reads on, looking for the rest of a mark, and
    // places its refusal there).
    if (text.starts_with('\xEF')) {
        static TextPlace place;
        place.text = text;
        sink.place = &place;
        sink.syntax_error(SyntaxError{"expected value", 1});
        return;
    }
    drive_library(text, sink);
}

}  // namespace yelt::fuzz

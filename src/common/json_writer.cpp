#include "common/json_writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "common/escape.hpp"
#include "common/json_sink.hpp"
#include "common/text.hpp"

namespace yelt::json {
namespace {

void append_escaped_ascii_safe(std::string& out, std::string_view text) {
    text::append_escaped(out, text, text::kEscapeQuotes | text::kEscapeJson);
}

// Room kept after a long string for the members that usually follow it.
constexpr std::size_t kRoomAfterLongString = 1024;
constexpr std::size_t kLongString = 4096;

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
    // A long string (a file piece's base64) is given its room at once, with some to spare: grown
    // piecemeal, the text was copied again for the few bytes after it, into a block big enough to
    // be mapped and unmapped for every message.
    if (text.size() >= kLongString)
        out.reserve(out.size() + text.size() + 2 + kRoomAfterLongString);
    out += '"';
    if (text::is_valid_utf8(text)) {
        append_escaped_ascii_safe(out, text);
    } else {
        append_escaped_ascii_safe(out, text::to_valid_utf8(text));
    }
    out += '"';
}

void append_float(std::string& out, double d) {
    if (!std::isfinite(d)) {
        out += "null";
        return;
    }
    if (std::signbit(d)) out += '-';
    d = std::fabs(d);
    if (d == 0) {
        out += "0.0";
        return;
    }
    // Shortest round-trip digits and decimal exponent, then the layout described in the header.
    char buffer[32];
    auto [end, ec] =
        std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::scientific);
    (void)ec;  // 32 bytes always hold a double in scientific form
    std::string_view sci(buffer, static_cast<std::size_t>(end - buffer));
    std::size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits += c;
    int exponent = 0;
    std::string_view exp_text = sci.substr(e + 1);
    if (!exp_text.empty() && exp_text[0] == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
    const int length = static_cast<int>(digits.size());
    const int kk = exponent + 1;  // position of the decimal point relative to the digits
    const int k = kk - length;
    if (k >= 0 && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out.append(digits, 0, static_cast<std::size_t>(kk));
        out += '.';
        out.append(digits, static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
        out += digits[0];
        if (length > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += 'e';
        out += std::to_string(kk - 1);
    }
}

void Writer::newline_indent(std::size_t level) {
    out_ += '\n';
    out_.append(level * 2, ' ');
}

void Writer::before_item() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (has_items_.empty()) return;
    if (has_items_.back()) out_ += ',';
    has_items_.back() = true;
    if (pretty_) newline_indent(has_items_.size());
}

void Writer::open(char bracket) {
    before_item();
    out_ += bracket;
    has_items_.push_back(false);
}

void Writer::close(char bracket) {
    bool had_items = has_items_.back();
    has_items_.pop_back();
    if (pretty_ && had_items) newline_indent(has_items_.size());
    out_ += bracket;
}

void Writer::key(std::string_view name) {
    before_item();
    append_quoted(out_, name);
    out_ += pretty_ ? ": " : ":";
    after_key_ = true;
}

void Writer::null() {
    before_item();
    out_ += "null";
}

void Writer::boolean(bool b) {
    before_item();
    out_ += b ? "true" : "false";
}

void Writer::int64(std::int64_t n) {
    before_item();
    char buffer[24];
    auto end = std::to_chars(buffer, buffer + sizeof buffer, n).ptr;
    out_.append(buffer, end);
}

void Writer::uint64(std::uint64_t n) {
    before_item();
    char buffer[24];
    auto end = std::to_chars(buffer, buffer + sizeof buffer, n).ptr;
    out_.append(buffer, end);
}

void Writer::float64(double d) {
    before_item();
    append_float(out_, d);
}

void Writer::string(std::string_view s) {
    before_item();
    append_quoted(out_, s);
}

void Writer::value(const Value& v) {
    // Iterative, so a value of any depth is written without deep recursion.
    struct Out {
        Writer& w;
        bool null() { return w.null(), true; }
        bool boolean(bool b) { return w.boolean(b), true; }
        bool neg_int(std::int64_t n) { return w.int64(n), true; }
        bool pos_int(std::uint64_t n) { return w.uint64(n), true; }
        bool floating(double d) { return w.float64(d), true; }
        bool string(const std::string& s) { return w.string(s), true; }
        bool key(const std::string& k) { return w.key(k), true; }
        bool start_array() { return w.begin_array(), true; }
        bool end_array() { return w.end_array(), true; }
        bool start_object() { return w.begin_object(), true; }
        bool end_object() { return w.end_object(), true; }
    };
    Out out{*this};
    detail::walk_value(v, out);
}

std::string to_string(const Value& value) {
    Writer writer;
    writer.value(value);
    return writer.take();
}

std::string to_pretty_string(const Value& value) {
    Writer writer(Writer::Style::Pretty);
    writer.value(value);
    return writer.take();
}

}  // namespace yelt::json

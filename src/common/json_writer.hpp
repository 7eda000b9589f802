#pragma once
// Writes JSON text: whole values (to_string, to_pretty_string) and records field by field through
// the streaming Writer, with one set of rules. Writing never fails: invalid UTF-8 in a text becomes
// U+FFFD, NaN and infinities are written as null.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_value.hpp"

namespace yelt::json {

// Compact text without blanks: {"a":1,"b":[true,null]}.
[[nodiscard]] std::string to_string(const Value& value);
// Two-space indent, one member or element per line, ": " after keys, "[]"/"{}" for empty
// containers, no final line feed.
[[nodiscard]] std::string to_pretty_string(const Value& value);

// Appends the JSON form of a text (quotes included) to `out`: \" \\ \n \r \t \b \f, other control
// characters as \u00XX, everything else as UTF-8.
void append_quoted(std::string& out, std::string_view text);
// Appends a floating-point number in its shortest round-trip form: the shortest digits that read
// back as the same number, ".0" on whole numbers below 1e16 ("1.0", "0.1", "1e16", "1.5e-7"), and
// null for NaN and infinities.
void append_float(std::string& out, double d);

// Builds one JSON text from events in document order. The caller keeps containers balanced and
// gives a key before each member of an object.
class Writer {
  public:
    enum class Style : std::uint8_t { Compact, Pretty };

    explicit Writer(Style style = Style::Compact) : pretty_(style == Style::Pretty) {}

    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }
    void key(std::string_view name);

    void null();
    void boolean(bool b);
    void int64(std::int64_t n);
    void uint64(std::uint64_t n);
    void float64(double d);
    void string(std::string_view s);
    void value(const Value& v);

    [[nodiscard]] const std::string& text() const { return out_; }
    [[nodiscard]] std::string take() { return std::move(out_); }

  private:
    void before_item();
    void open(char bracket);
    void close(char bracket);
    void newline_indent(std::size_t level);

    std::string out_;
    bool pretty_;
    bool after_key_ = false;
    std::vector<bool> has_items_;  // one entry per open container
};

}  // namespace yelt::json

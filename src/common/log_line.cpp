/*
 * Renders one event as text: timestamp, padded level, target, message and fields, with every name
 * and value passed through the escaper. Digits are written by hand with zero padding. format_line
 * only appends, so a caller that reuses a buffer must clear it first.
 */
#include "common/log_line.hpp"

#include <array>

#include "common/escape.hpp"

namespace yelt::log {
namespace {

// Zero-padded decimal digits; wider values keep all their digits.
void append_digits(std::string& out, long long value, int width) {
    // 24 chars hold the 20 digits of any unsigned long long.
    std::array<char, 24> digits{};
    int n = 0;
    bool negative = value < 0;
    // The negation is done in unsigned arithmetic, so the most negative long long does not
    // overflow: 0 - 2^63 wraps to 2^63.
    unsigned long long v = negative ? 0ULL - static_cast<unsigned long long>(value)
                                    : static_cast<unsigned long long>(value);
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    if (negative) out += '-';
    // The width counts digits only, and the sign goes before the zeros: -5 at width 2 gives "-05".
    for (int i = n; i < width; ++i)
        out += '0';
    while (n > 0)
        out += digits[--n];
}

constexpr std::string_view level_text(Level level) {
    switch (level) {
        case Level::Trace:
            return "TRACE";
        case Level::Debug:
            return "DEBUG";
        case Level::Info:
            // Info and Warn take a leading space to fill the five columns of the others.
            return " INFO";
        case Level::Warn:
            return " WARN";
        case Level::Error:
            return "ERROR";
    }
    // Reached only for a value outside the enumerators.
    return "ERROR";
}

// Every control character is escaped, C1 controls included, so that no value can end the line or
// forge another one; a text field's value also gets a backslash before `"` and `\`.
void append_escaped(std::string& out, std::string_view s, bool quoted) {
    text::append_escaped(out, s, text::kEscapeC1 | (quoted ? text::kEscapeQuotes : 0U));
}

}  // namespace

LogTime system_log_time() {
    // floor rounds toward the past, so the stamp never runs ahead of the clock.
    return std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
}

void append_date(std::string& out, std::chrono::sys_days day) {
    std::chrono::year_month_day ymd{day};
    append_digits(out, static_cast<int>(ymd.year()), 4);
    out += '-';
    append_digits(out, static_cast<unsigned>(ymd.month()), 2);
    out += '-';
    append_digits(out, static_cast<unsigned>(ymd.day()), 2);
}

void append_timestamp(std::string& out, LogTime time) {
    // Flooring to days gives the UTC midnight at or before the time, even before 1970, so micros
    // stays non-negative. Example: 08:15:42.123456 gives micros 29'742'123'456, which yields 8,
    // then 495 % 60 = 15, then 29742 % 60 = 42, then 123456.
    auto day = std::chrono::floor<std::chrono::days>(time);
    long long micros = (time - day).count();  // in [0, 86'400'000'000)
    append_date(out, day);
    out += 'T';
    append_digits(out, micros / 3'600'000'000LL, 2);
    out += ':';
    append_digits(out, micros / 60'000'000LL % 60, 2);
    out += ':';
    append_digits(out, micros / 1'000'000LL % 60, 2);
    out += '.';
    append_digits(out, micros % 1'000'000LL, 6);
    out += 'Z';
}

void format_line(std::string& out, LogTime time, Level level, std::string_view target,
                 std::string_view message, std::initializer_list<Field> fields) {
    append_timestamp(out, time);
    out += ' ';
    out += level_text(level);
    out += ' ';
    append_escaped(out, target, false);
    out += ": ";
    append_escaped(out, message, false);
    for (const Field& field : fields) {
        out += ' ';
        append_escaped(out, field.name, false);
        out += '=';
        // Only Text values are quoted and get quote escaping; Display and Debug values are escaped
        // for control characters alone.
        if (field.form == Field::Form::Text) {
            out += '"';
            append_escaped(out, field.value, true);
            out += '"';
        } else {
            append_escaped(out, field.value, false);
        }
    }
    out += '\n';
}

}  // namespace yelt::log

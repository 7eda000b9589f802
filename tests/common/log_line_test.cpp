/*
 * Checks format_line byte for byte. It appends to the given string a UTC timestamp with
 * microseconds and a Z, the level right-aligned in five columns, the target and a colon, and the
 * message. Then it adds each field as name=value in the order given, and a newline. Text fields
 * are quoted with escapes, display fields are bare with only control characters escaped, and
 * numbers and booleans are bare.
 */
#include "common/log_line.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace yelt::log {
namespace {

using namespace std::chrono;

// Builds a time from a calendar day plus an offset, so each case states its clock time directly.
LogTime at(sys_days day, microseconds since_midnight) {
    return LogTime(day) + since_midnight;
}

constexpr sys_days kDay = 2025y / January / 31;

TEST(LogLine, FormatsEveryPartByteForByte) {
    struct Case {
        const char* name;
        LogTime time;
        Level level;
        std::string_view target;
        std::string_view message;
        std::initializer_list<Field> fields;
        std::string_view expected;
    };
    // A display field writes its value unquoted, slashes and dots included.
    const Field dir = display("dir", "/home/me/.local/share/com.yelt.desktop");
    const Case cases[] = {
        {"start line with a display field",
         at(kDay, 8h + 15min + 42s + 123456us),
         Level::Info,
         "yelt_desktop",
         "Yelt Desktop starting (privacy mode: no telemetry)",
         {dir},
         "2025-01-31T08:15:42.123456Z  INFO yelt_desktop: Yelt Desktop starting (privacy mode: no "
         "telemetry) dir=/home/me/.local/share/com.yelt.desktop\n"},
        {"microseconds zero-padded",
         at(kDay, 7us),
         Level::Warn,
         "websocket",
         "slow",
         {},
         "2025-01-31T00:00:00.000007Z  WARN websocket: slow\n"},
        {"last microsecond of the day",
         at(kDay, 24h - 1us),
         Level::Error,
         "a::b",
         "m",
         {},
         "2025-01-31T23:59:59.999999Z ERROR a::b: m\n"},
        {"five-letter levels fill the column",
         at(kDay, 0us),
         Level::Trace,
         "t",
         "m",
         {},
         "2025-01-31T00:00:00.000000Z TRACE t: m\n"},
        {"debug",
         at(kDay, 0us),
         Level::Debug,
         "t",
         "m",
         {},
         "2025-01-31T00:00:00.000000Z DEBUG t: m\n"},
        {"text quoted, with escapes",
         at(kDay, 0us),
         Level::Info,
         "t",
         "m",
         {text("material", "mica"), text("q", "say \"hi\"\\now\n\t\x1b")},
         "2025-01-31T00:00:00.000000Z  INFO t: m material=\"mica\" q=\"say \\\"hi\\\"\\\\now\\n"
         "\\t\\u{1b}\"\n"},
        {"numbers and booleans bare, in the given order",
         at(kDay, 0us),
         Level::Info,
         "t",
         "m",
         {value("port", 8765), value("ok", true), value("delta", -3), value("off", false)},
         "2025-01-31T00:00:00.000000Z  INFO t: m port=8765 ok=true delta=-3 off=false\n"},
        {"empty message and text",
         at(kDay, 0us),
         Level::Info,
         "t",
         "",
         {text("e", "")},
         "2025-01-31T00:00:00.000000Z  INFO t:  e=\"\"\n"},
        {"control characters in the message and in display values are escaped, nothing else",
         at(kDay, 0us),
         Level::Info,
         "t",
         "link: device 'Slate\n2025-01-31T00:00:00.000000Z ERROR forged\r' connected",
         {display("dir", "C:\\Users\\\"me\""), display("title", "a\tb\x7f\xc2\x85\xc2\xa0\x01"),
          text("name",
               "\xc2\x9b"
               "31m")},
         "2025-01-31T00:00:00.000000Z  INFO t: link: device 'Slate\\n2025-01-31T00:00:00.000000Z "
         "ERROR forged\\r' connected dir=C:\\Users\\\"me\" title=a\\tb\\u{7f}\\u{85}\xc2\xa0\\u{1} "
         "name=\"\\u{9b}31m\"\n"},
        {"leap-year date",
         at(2024y / February / 29, 12h),
         Level::Info,
         "t",
         "m",
         {},
         "2024-02-29T12:00:00.000000Z  INFO t: m\n"},
    };
    // Prefilling "kept:" checks that format_line appends to the buffer rather than replacing its
    // contents.
    for (const auto& c : cases) {
        std::string line = "kept:";
        format_line(line, c.time, c.level, c.target, c.message, c.fields);
        EXPECT_EQ(line, "kept:" + std::string(c.expected)) << c.name;
    }
}

}  // namespace
}  // namespace yelt::log

#pragma once
// One log line, byte for byte: UTC RFC 3339 time with microseconds, the level in five columns, the
// target, the message and the fields, ended by a line feed.

#include <chrono>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "common/log.hpp"

namespace yelt::log {

using LogTime = std::chrono::sys_time<std::chrono::microseconds>;

// Where the logger reads the time; tests put a fixed or stepping clock here.
using LogClock = std::function<LogTime()>;

// The real-time clock, truncated to microseconds.
[[nodiscard]] LogTime system_log_time();

// Appends the line of one event to `out` (which it does not clear).
void format_line(std::string& out, LogTime time, Level level, std::string_view target,
                 std::string_view message, std::initializer_list<Field> fields);

// "2025-01-31T08:15:42.123456Z".
void append_timestamp(std::string& out, LogTime time);

// "2025-01-31".
void append_date(std::string& out, std::chrono::sys_days day);

}  // namespace yelt::log

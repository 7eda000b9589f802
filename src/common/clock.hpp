#pragma once
// The wall clock as Unix milliseconds, which stamps messages, history entries, schedules and
// deadlines.

#include <cstdint>
#include <ctime>

namespace yelt {

// The current wall-clock time in whole milliseconds since 1970-01-01 UTC, truncated; 0 before 1970.
[[nodiscard]] std::uint64_t now_ms();

// The same conversion for a given reading of the real-time clock.
[[nodiscard]] std::uint64_t unix_ms_from(const timespec& ts);

}  // namespace yelt

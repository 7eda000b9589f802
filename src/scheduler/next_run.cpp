#include "scheduler/next_run.hpp"

#include <time.h>

#include <algorithm>

namespace yelt::scheduler {

namespace {

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum))
        return b > 0 ? kLatestDueMs : std::numeric_limits<std::int64_t>::min();
    return sum;
}

// due + k × period for the smallest k >= 1 that passes `now`, without a loop over the periods.
std::int64_t first_slot_after(std::int64_t due, std::int64_t period, std::int64_t now) {
    std::uint64_t k = 1;
    if (now >= due) {
        // The true difference fits an unsigned 64-bit number even when due is far below zero.
        const std::uint64_t gap = static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(due);
        k = gap / static_cast<std::uint64_t>(period) + 1;  // period >= 60,000: no overflow
    }
    std::uint64_t offset = 0;
    if (__builtin_mul_overflow(k, static_cast<std::uint64_t>(period), &offset)) return kLatestDueMs;
    std::int64_t next = 0;
    if (__builtin_add_overflow(due, offset, &next)) return kLatestDueMs;
    return next;
}

}  // namespace

std::optional<std::int64_t> repeat_period_ms(const store::Repeat& repeat) {
    using store::RepeatKind;
    switch (repeat.kind) {
        case RepeatKind::Once:
            return std::nullopt;
        case RepeatKind::Hourly:
            return kHourMs;
        case RepeatKind::Daily:
        case RepeatKind::Weekdays:
            return kDayMs;
        case RepeatKind::Weekly:
            return kWeekMs;
        case RepeatKind::EveryMinutes:
            return static_cast<std::int64_t>(std::max<std::uint32_t>(repeat.minutes, 1)) *
                   kMinuteMs;
    }
    return std::nullopt;
}

std::optional<int> local_weekday(std::int64_t unix_ms) {
    std::int64_t seconds = unix_ms / 1000;
    if (unix_ms % 1000 < 0) --seconds;  // toward minus infinity, as the calendar counts
    const auto when = static_cast<time_t>(seconds);
    // Picks up a time zone changed while the program runs (localtime_r alone may not).
    tzset();
    struct tm local {};
    if (!localtime_r(&when, &local)) return std::nullopt;
    return (local.tm_wday + 6) % 7;  // tm_wday counts from Sunday
}

std::optional<std::int64_t> next_run_after(const store::Repeat& repeat, std::int64_t due,
                                           std::int64_t now) {
    auto period = repeat_period_ms(repeat);
    if (!period) return std::nullopt;
    std::int64_t next = first_slot_after(due, *period, now);
    if (repeat.kind != store::RepeatKind::Weekdays) return next;
    // Two days pass a weekend; the bound only guards against a calendar that skips days.
    for (int day = 0; day < 7 && next != kLatestDueMs; ++day) {
        auto weekday = local_weekday(next);
        if (!weekday || *weekday < 5) break;
        next = saturating_add(next, kDayMs);
    }
    return next;
}

}  // namespace yelt::scheduler

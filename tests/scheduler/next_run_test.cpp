/*
 * Tests next_run_after, which takes a repeat rule, a due time and the current time and gives the
 * first slot of the repeat grid strictly after now, or none for a one-off schedule. The cases
 * cover each repeat kind, times before 1970, periods whose arithmetic needs 128 bits, and
 * saturation to kLatestDueMs at the end of the int64 range. Each test pins the process time zone
 * with LocalZone. Weekday schedules follow the local calendar, while fixed periods stay fixed in
 * UTC milliseconds across daylight-saving changes.
 */
#include "scheduler/next_run.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "scheduler/local_zone.hpp"

namespace yelt::scheduler::test {
namespace {

using store::Repeat;
using store::RepeatKind;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
// Negating kMin does not fit in int64, so the expected value of the far-apart case is worked out
// in 128 bits.
__extension__ typedef __int128 Wide;
constexpr Wide kHugePeriod = static_cast<Wide>(UINT32_MAX) * kMinuteMs;

TEST(NextRun, FirstSlotOfTheGridAfterNow) {
    LocalZone zone("UTC");
    struct Case {
        const char* name;
        Repeat repeat;
        std::int64_t due;
        std::int64_t now;
        std::optional<std::int64_t> next;
    };
    // Worked example, every 30 minutes: now is 6'425'000 ms after due, which is three whole
    // 1'800'000 ms periods, so the next slot is due plus four periods, 1'767'956'400'000. Before
    // 1970 the same floor holds on negatives: due -10'800'005 and now -6 give -5. A result beyond
    // the int64 range, or a now at kMax, comes back as kLatestDueMs instead of wrapping.
    const Case cases[] = {
        {"once has none", Repeat{}, 1000, 2000, std::nullopt},
        {"hourly, run longer than its period", Repeat{RepeatKind::Hourly}, utc_ms(2026, 1, 9, 12),
         utc_ms(2026, 1, 9, 12) + 10'000, utc_ms(2026, 1, 9, 13)},
        {"daily, due in the future", Repeat{RepeatKind::Daily}, 5 * kDayMs, 0, 6 * kDayMs},
        {"daily, now exactly on a slot", Repeat{RepeatKind::Daily}, 0, 3 * kDayMs, 4 * kDayMs},
        {"weekly", Repeat{RepeatKind::Weekly}, 0, 1, kWeekMs},
        {"every 30 minutes after a pause", Repeat::every_minutes(30), 1'767'949'200'000,
         1'767'955'625'000, 1'767'956'400'000},
        {"a stored 0 minutes runs every minute", Repeat::every_minutes(0), 0, 59'999, 60'000},
        {"weekdays from Friday skip to Monday", Repeat{RepeatKind::Weekdays}, 1'767'945'600'000,
         1'767'945'610'000, 1'768'204'800'000},
        {"weekdays midweek", Repeat{RepeatKind::Weekdays}, utc_ms(2026, 1, 6, 8),
         utc_ms(2026, 1, 6, 9), utc_ms(2026, 1, 7, 8)},
        {"before 1970", Repeat{RepeatKind::Hourly}, -kHourMs * 3 - 5, -6, -5},
        {"far apart, computed directly", Repeat::every_minutes(UINT32_MAX), kMin, 0,
         static_cast<std::int64_t>(kMin +
                                   (static_cast<Wide>(kMin) * -1 / kHugePeriod + 1) * kHugePeriod)},
        {"the whole range apart saturates", Repeat::every_minutes(UINT32_MAX), kMin, kMax,
         kLatestDueMs},
        {"past the range saturates", Repeat{RepeatKind::Weekly}, kMax - 10, kMax - 5, kLatestDueMs},
        {"now at the end of the range", Repeat{RepeatKind::Hourly}, 0, kMax, kLatestDueMs},
        {"weekdays saturated stays", Repeat{RepeatKind::Weekdays}, kMax - 1000, kMax, kLatestDueMs},
    };
    for (const auto& c : cases)
        EXPECT_EQ(next_run_after(c.repeat, c.due, c.now), c.next) << c.name;
}

TEST(NextRun, WeekdaysFollowTheLocalCalendar) {
    // 08:00 in Tokyo is 23:00 UTC the evening before: the local day decides.
    LocalZone zone("Asia/Tokyo");
    // Tokyo is UTC+9, and local_weekday counts Monday as 0, so Friday is 4 (the Berlin test below
    // gives Sunday as 6).
    const std::int64_t friday_8am = utc_ms(2026, 1, 8, 23);  // Friday 9 January, 08:00 local
    const std::int64_t monday_8am = utc_ms(2026, 1, 11, 23);
    EXPECT_EQ(local_weekday(friday_8am), 4);
    // One millisecond past Friday's slot, the grid skips Saturday and Sunday and lands on Monday
    // 08:00 local.
    EXPECT_EQ(next_run_after(Repeat{RepeatKind::Weekdays}, friday_8am, friday_8am + 1), monday_8am);
    // From a first run on Sunday 08:00 local, the next is Monday.
    EXPECT_EQ(next_run_after(Repeat{RepeatKind::Weekdays}, monday_8am - kDayMs, monday_8am - 1),
              monday_8am);
    // A slot on Monday 08:00 local is kept, although its UTC date is a Sunday.
    EXPECT_EQ(next_run_after(Repeat{RepeatKind::Weekdays}, monday_8am - kDayMs * 7, monday_8am - 1),
              monday_8am);
}

TEST(NextRun, PeriodsStayFixedAcrossDaylightSaving) {
    // Summer time starts in Berlin on Sunday 29 March 2026 at 01:00 UTC.
    LocalZone zone("Europe/Berlin");
    // 07:00 UTC on Saturday 28 March is 08:00 in Berlin; adding one day crosses the 01:00 UTC
    // change on Sunday.
    const std::int64_t saturday_8am = utc_ms(2026, 3, 28, 7);  // 08:00 CET
    // now equals due, so the due slot itself is not next; the next slot is exactly 86'400'000 ms
    // later.
    const auto next = next_run_after(Repeat{RepeatKind::Daily}, saturday_8am, saturday_8am);
    ASSERT_EQ(next, saturday_8am + kDayMs);
    const time_t seconds = *next / 1000;
    struct tm local {};
    ASSERT_TRUE(localtime_r(&seconds, &local));
    EXPECT_EQ(local.tm_hour, 9);  // 09:00 CEST: the local clock time moved with the change
    EXPECT_EQ(local_weekday(*next), 6);

    // Weekdays across the change: Friday 08:00 CET to Monday 09:00 CEST.
    const std::int64_t friday_8am = utc_ms(2026, 3, 27, 7);
    // Weekdays also step in whole 24-hour days: Friday plus three days, with no hour taken out for
    // the change.
    EXPECT_EQ(next_run_after(Repeat{RepeatKind::Weekdays}, friday_8am, friday_8am),
              friday_8am + 3 * kDayMs);
}

}  // namespace
}  // namespace yelt::scheduler::test

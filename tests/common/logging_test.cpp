/*
 * Tests the process-wide logger in forked child processes, because only the first start in a
 * process takes effect. A fixed clock makes each timestamp exact, and the YELT_LOG variable sets
 * which targets and levels pass. Lines go to a file named by the UTC date of the line's time. A
 * Gate can hold the writer thread in its before-take hook, so the queue fills while nothing is
 * written. The guard's release sends a stop request and waits for the writer to drain the queue.
 */
#include "common/logging.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "common/rolling_file.hpp"
#include "support/forked.hpp"
#include "support/temp_dir.hpp"

namespace yelt::log {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

constexpr sys_days kJan31 = 2025y / January / 31;
constexpr sys_days kFeb1 = 2025y / February / 1;
// 08:15:42.123456 on 31 January; the microseconds appear as six digits in every line that uses
// this time.
const LogTime kMorning = LogTime(kJan31) + 8h + 15min + 42s + 123456us;

// Every call of the returned clock gives the same t, so all lines written with it share one
// timestamp.
LogClock fixed_clock(LogTime t) {
    return [t] { return t; };
}

// Holds the writer thread up inside its before-take hook until opened; shared with the hook so a
// writer that outlives the test never touches freed memory.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    // Set by release; wait keeps blocking until it is true.
    bool open = false;
    // Set by wait as the writer enters the hook, so the test can tell the writer is parked there.
    bool entered = false;

    // Marks the entry and notifies before blocking, so a thread in wait_entered wakes even though
    // this thread then sleeps.
    void wait() {
        std::unique_lock lock(mutex);
        entered = true;
        cv.notify_all();
        // The predicate rechecks open after each wakeup, so a spurious wakeup does not let the
        // writer through.
        cv.wait(lock, [&] { return open; });
    }
    void wait_entered() {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return entered; });
    }
    void release() {
        {
            std::lock_guard lock(mutex);
            // The flag is set under the lock and the notify comes after the lock is dropped; a
            // waiter can therefore never miss it.
            open = true;
        }
        cv.notify_all();
    }
};

// Polls until the file has `count` lines; false after a generous deadline.
bool wait_for_lines(const fs::path& path, std::size_t count) {
    // The generous deadline covers slow builds writing many lines; a false result fails the caller
    // instead of hanging.
    auto deadline = steady_clock::now() + 60s;
    while (steady_clock::now() < deadline) {
        if (test_support::read_lines(path).size() >= count) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// Flooring system_clock's time to whole days gives today's UTC date, in the same text form the
// file names use.
std::string utc_date_now() {
    std::string date;
    append_date(date, floor<days>(system_clock::now()));
    return date;
}

TEST(Logging, FilterFromTheEnvironmentAndExactLines) {
    struct Case {
        const char* env;  // nullptr: unset
        std::vector<std::string> expected;
    };
    // Timestamp plus one space. Levels are padded to five characters, so " WARN" and " INFO" give
    // two spaces after the Z, while "ERROR" and "DEBUG" give one.
    const std::string t = "2025-01-31T08:15:42.123456Z ";
    // Unset, the websocket INFO line and the DEBUG line are dropped while WARN, other INFO and
    // ERROR pass. "debug" lets all six through. An empty variable lets nothing through.
    const Case cases[] = {
        {nullptr,
         {t + " WARN websocket: peer slow",
          t + " INFO yelt_desktop::commands: command ok name=\"get_settings\"",
          t + " INFO yelt_desktop: Yelt Desktop starting (privacy mode: no telemetry) "
              "dir=/home/me/.local/share/com.yelt.desktop",
          t + "ERROR http_client: request failed status=503 retry=false"}},
        {"debug",
         {t + " WARN websocket: peer slow", t + " INFO websocket: frame",
          t + " INFO yelt_desktop::commands: command ok name=\"get_settings\"",
          t + "DEBUG yelt_desktop::scheduler: tick",
          t + " INFO yelt_desktop: Yelt Desktop starting (privacy mode: no telemetry) "
              "dir=/home/me/.local/share/com.yelt.desktop",
          t + "ERROR http_client: request failed status=503 retry=false"}},
        // One invalid directive: the whole variable is ignored.
        {"yelt_desktop=debug,foo=bar",
         {t + " WARN websocket: peer slow",
          t + " INFO yelt_desktop::commands: command ok name=\"get_settings\"",
          t + " INFO yelt_desktop: Yelt Desktop starting (privacy mode: no telemetry) "
              "dir=/home/me/.local/share/com.yelt.desktop",
          t + "ERROR http_client: request failed status=503 retry=false"}},
        {"error,yelt_desktop::commands=info",
         {t + " INFO yelt_desktop::commands: command ok name=\"get_settings\"",
          t + "ERROR http_client: request failed status=503 retry=false"}},
        {"", {}},
    };
    for (const auto& c : cases) {
        test_support::TempDir scratch;
        auto logs = scratch.path() / "logs";
        // A fresh child per case, since a second start in the same process would be dropped. The
        // child's return value comes back as rc, and 2 means start_logging failed.
        int rc = test_support::run_forked([&] {
            if (c.env) {
                ::setenv("YELT_LOG", c.env, 1);
            } else {
                ::unsetenv("YELT_LOG");
            }
            error(kAppTarget, "before start");  // discarded: nothing is installed yet
            auto guard = start_logging(logs, {.clock = fixed_clock(kMorning)});
            if (!guard) return 2;
            warn(kWebSocketTarget, "peer slow");
            info(kWebSocketTarget, "frame");
            info("yelt_desktop::commands", "command ok", {text("name", "get_settings")});
            debug("yelt_desktop::scheduler", "tick");
            info(kAppTarget, "Yelt Desktop starting (privacy mode: no telemetry)",
                 {display("dir", "/home/me/.local/share/com.yelt.desktop")});
            error(kHttpClientTarget, "request failed",
                  {value("status", 503), value("retry", false)});
            guard->release();  // flushes
            return 0;
        });
        std::string label = c.env ? std::string("YELT_LOG=") + c.env : "unset";
        ASSERT_EQ(rc, 0) << label;
        // The fixed clock's UTC date, 2025-01-31, names the file.
        EXPECT_EQ(test_support::read_lines(logs / "yelt.log.2025-01-31"), c.expected) << label;
    }
}

TEST(Logging, RestartsAppendToTheUtcDayWhateverTheTimeZone) {
    test_support::TempDir scratch;
    auto logs = scratch.path() / "logs";
    // Each run is a separate child process, so every start is the first start in its process. All
    // runs append to the same logs folder until it is reassigned.
    auto run = [&](const char* tz, LogClock clock, const char* message) {
        return test_support::run_forked([&] {
            if (tz) {
                ::setenv("TZ", tz, 1);
                ::tzset();
            }
            ::unsetenv("YELT_LOG");
            auto guard = start_logging(logs, {.clock = clock});
            if (!guard) return 2;
            info(kAppTarget, message);
            return 0;  // the guard's release on the way out flushes
        });
    };
    // The first run uses the default time zone; the second uses UTC+14.
    ASSERT_EQ(run(nullptr, fixed_clock(LogTime(kJan31) + 8h), "first start"), 0);
    // 12:00 UTC is already 02:00 on 1 February at UTC+14.
    ASSERT_EQ(run("<+14>-14", fixed_clock(LogTime(kJan31) + 12h), "second start"), 0);
    // Both lines land in the 31 January file, because the file and the stamp follow the UTC date
    // and not the local date.
    EXPECT_EQ(
        test_support::read_lines(logs / "yelt.log.2025-01-31"),
        (std::vector<std::string>{"2025-01-31T08:00:00.000000Z  INFO yelt_desktop: first start",
                                  "2025-01-31T12:00:00.000000Z  INFO yelt_desktop: second start"}));

    // The real clock, far west of UTC: the UTC date names the file and starts the line.
    test_support::TempDir other;
    logs = other.path() / "logs";
    // The UTC date is read before and after the run, so a UTC midnight passing during the run
    // still matches one of the two.
    auto before = utc_date_now();
    // "<-12>12" is twelve hours west of UTC; the empty clock makes the logger use the real time.
    ASSERT_EQ(run("<-12>12", {}, "real clock"), 0);
    auto after = utc_date_now();
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(logs))
        names.push_back(entry.path().filename());
    ASSERT_EQ(names.size(), 1u);
    // Strips the "yelt.log." prefix to leave the date part of the file name.
    auto date = names[0].substr(std::string("yelt.log.").size());
    EXPECT_TRUE(date == before || date == after) << names[0];
    auto lines = test_support::read_lines(logs / names[0]);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with(date + "T")) << lines[0];
    EXPECT_TRUE(lines[0].ends_with("Z  INFO yelt_desktop: real clock")) << lines[0];
}

TEST(Logging, RunningAcrossUtcMidnightRollsIntoTheNewDay) {
    test_support::TempDir scratch;
    auto logs = scratch.path() / "logs";
    int rc = test_support::run_forked([&] {
        // The shared atomic lets the test move time while the writer thread reads it. Its copy of
        // the pointer keeps the value alive for as long as the clock lives.
        auto now = std::make_shared<std::atomic<LogTime::rep>>(
            (LogTime(kJan31) + 23h + 59min + 59s + 500000us).time_since_epoch().count());
        LogClock clock = [now] { return LogTime(LogTime::duration(now->load())); };
        ::unsetenv("YELT_LOG");
        auto guard = start_logging(logs, {.clock = clock});
        if (!guard) return 2;
        info(kAppTarget, "before midnight");
        // The writer decides the day when it writes, so let it write before the clock moves.
        if (!wait_for_lines(logs / "yelt.log.2025-01-31", 1)) return 3;
        // One microsecond into 1 February, so the next line rolls into a new file.
        now->store((LogTime(kFeb1) + 1us).time_since_epoch().count());
        info(kAppTarget, "after midnight");
        guard->release();
        return 0;
    });
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(test_support::read_lines(logs / "yelt.log.2025-01-31"),
              (std::vector<std::string>{
                  "2025-01-31T23:59:59.500000Z  INFO yelt_desktop: before midnight"}));
    EXPECT_EQ(test_support::read_lines(logs / "yelt.log.2025-02-01"),
              (std::vector<std::string>{
                  "2025-02-01T00:00:00.000001Z  INFO yelt_desktop: after midnight"}));
}

TEST(Logging, ABurstAtABlockedWriterKeepsTheFirst128000Lines) {
    test_support::TempDir scratch;
    auto logs = scratch.path() / "logs";
    int rc = test_support::run_forked([&] {
        ::alarm(300);  // an emitter that waited for the writer would hang here
        // The writer blocks in its before-take hook, so no line leaves the queue during the burst.
        auto gate = std::make_shared<Gate>();
        ::unsetenv("YELT_LOG");
        auto guard = start_logging(
            logs, {.clock = fixed_clock(kMorning), .before_take = [gate] { gate->wait(); }});
        if (!guard) return 2;
        // 128,001 lines: one more than the queue holds.
        for (int i = 0; i < 128'001; ++i)
            info(kAppTarget, "burst", {value("i", i)});
        // Exactly the capacity is queued, so the 128,001st line was refused and the emitter did
        // not wait (exit code 3).
        if (guard->queue()->size() != 128'000) return 3;
        gate->release();
        // The gate opens first; otherwise the writer could not drain the queue or take the stop
        // request.
        guard->release();
        // Writing 128,000 lines may outlast the guard's 1 s wait on a slow build.
        if (!wait_for_lines(logs / "yelt.log.2025-01-31", 128'000)) return 4;
        return 0;
    });
    ASSERT_EQ(rc, 0);
    auto lines = test_support::read_lines(logs / "yelt.log.2025-01-31");
    ASSERT_EQ(lines.size(), 128'000u);
    EXPECT_EQ(lines.front(), "2025-01-31T08:15:42.123456Z  INFO yelt_desktop: burst i=0");
    // The last line kept is i=127999, so the refused line was the newest one.
    EXPECT_EQ(lines.back(), "2025-01-31T08:15:42.123456Z  INFO yelt_desktop: burst i=127999");
}

TEST(Logging, ASecondStartIsDroppedSilently) {
    test_support::TempDir scratch;
    int rc = test_support::run_forked([&] {
        ::unsetenv("YELT_LOG");
        auto first = start_logging(scratch.path() / "a", {.clock = fixed_clock(kMorning)});
        ::setenv("YELT_LOG", "off", 1);
        auto second = start_logging(scratch.path() / "b", {.clock = fixed_clock(kMorning)});
        // Both calls report success, so a dropped start gives the caller no error.
        if (!first || !second) return 2;
        info(kAppTarget, "to the first");
        return 0;
    });
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(test_support::read_file(scratch.path() / "a" / "yelt.log.2025-01-31"),
              "2025-01-31T08:15:42.123456Z  INFO yelt_desktop: to the first\n");
    EXPECT_EQ(test_support::read_file(scratch.path() / "b" / "yelt.log.2025-01-31"), "");
}

TEST(Logging, AnUnopenableFileIsTheFatalText) {
    test_support::TempDir scratch;
    auto blocker = scratch.path() / "logs";
    { std::ofstream(blocker) << "not a folder"; }
    auto guard = start_logging(blocker);  // fails before installing anything
    ASSERT_FALSE(guard);
    EXPECT_EQ(guard.error(), "initializing rolling file appender failed");
}

TEST(LogGuard, ReleaseWritesEverythingQueuedBeforeIt) {
    test_support::TempDir scratch;
    // Starts the guard directly, without installing the process-wide logger, so this test can run
    // without a fork.
    auto guard = LogGuard::start(scratch.path(), {.clock = fixed_clock(kMorning)});
    ASSERT_TRUE(guard) << guard.error();
    for (int i = 0; i < 1000; ++i)
        ASSERT_TRUE(guard->queue()->try_push(std::to_string(i) + "\n"));
    guard->release();
    auto lines = test_support::read_lines(scratch.path() / "yelt.log.2025-01-31");
    ASSERT_EQ(lines.size(), 1000u);
    // All 1000 queued strings are on disk once release returns, in the order they were pushed.
    EXPECT_EQ(lines.back(), "999");
}

TEST(LogGuard, AFullQueueCannotTakeTheStopRequest) {
    test_support::TempDir scratch;
    auto gate = std::make_shared<Gate>();
    auto guard = LogGuard::start(
        scratch.path(), {.clock = fixed_clock(kMorning), .before_take = [gate] { gate->wait(); }});
    ASSERT_TRUE(guard) << guard.error();
    auto queue = guard->queue();
    std::size_t accepted = 0;
    for (std::size_t i = 0; i <= kLogQueueCapacity; ++i)
        accepted += queue->try_push("x\n") ? 1 : 0;
    // No message left the queue, so the capacity is filled exactly and the extra push is refused.
    EXPECT_EQ(accepted, kLogQueueCapacity);
    // Waits until the writer is parked in the hook, so the release below meets a writer that
    // cannot make room.
    gate->wait_entered();

    ::testing::internal::CaptureStdout();
    guard->release();  // waits 100 ms for room that never comes
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Failed to send shutdown signal to logging worker. Error: Timeout(..)\n");
    gate->release();  // the detached writer drains the queue and waits on
    // Every queued line is still written after the failed stop request.
    EXPECT_TRUE(wait_for_lines(scratch.path() / "yelt.log.2025-01-31", kLogQueueCapacity));
}

}  // namespace
}  // namespace yelt::log

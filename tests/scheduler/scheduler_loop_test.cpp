// The scheduler's ticks against whole tasks: a scripted model, the fake desktop, the page's events
// and scripted phones on real link sessions.
#include "scheduler/scheduler_loop.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "brain/task_harness.hpp"
#include "common/spawn.hpp"
#include "scheduler/local_zone.hpp"
#include "scheduler/next_run.hpp"
#include "scheduler/schedule_broadcast.hpp"
#include "scheduler/schedule_ops.hpp"
#include "support/run_async.hpp"

namespace yelt::scheduler::test {
namespace {

using brain::test::ScriptedPhone;
using brain::test::TaskHarness;
using link::MsgKind;
using store::Repeat;
using store::RepeatKind;
using store::ScheduledTask;
using test_support::run_async;

// Ticks use this instant unless a test passes another, and the fixture pins UTC, so daily and
// weekday arithmetic follow these UTC dates.
constexpr std::int64_t kNow = 1'767'945'600'000;  // Friday 9 January 2026, 08:00 UTC

// A model reply that ends the task in one step, successfully, with the given summary. Braces are
// doubled for fmt. The summary is inserted unescaped, so it holds plain words only.
std::string done_reply(std::string_view summary) {
    return fmt::format(
        R"({{"thought":"t","action":{{"kind":"done","success":true,"summary":"{}"}}}})", summary);
}

// A pending schedule for the desktop that has never run.
ScheduledTask due(std::string id, std::int64_t next_run_ms, Repeat repeat = {},
                  std::string target = "desktop") {
    return ScheduledTask{.id = std::move(id),
                         .instruction = "water the plants",
                         .target = std::move(target),
                         .next_run_ms = next_run_ms,
                         .repeat = repeat,
                         .status = "pending",
                         .created_at = 1};
}

class SchedulerLoop : public ::testing::Test {
  protected:
    // Writes straight into the store without saving or broadcasting, so the file and the page
    // events stay untouched.
    void put(std::vector<ScheduledTask> schedules) {
        store::lock_store(*h.store)->scheduled = std::move(schedules);
    }
    std::vector<ScheduledTask> stored() { return store::list_scheduled(*h.store); }
    // Returns the first schedule with the id; a missing id fails the test and returns a default
    // schedule so the caller can carry on.
    ScheduledTask find(std::string_view id) {
        for (auto& task : stored())
            if (task.id == id) return task;
        ADD_FAILURE() << "no schedule " << id;
        return {};
    }
    // Per these tests, a tick returns true when it picked a schedule, even one put back for a busy
    // slot, and false when nothing was due.
    bool tick(std::int64_t now = kNow) { return run_async(run_scheduler_tick(h.context, now)); }
    // The statuses of one schedule in each "schedules://changed" event, in order.
    std::vector<std::string> broadcast_statuses(std::string_view id) {
        // Each schedules-changed event holds the whole list as an array; collecting one id's
        // status from each event gives the order of its broadcasts.
        std::vector<std::string> statuses;
        for (const auto& event : h.events(kSchedulesChangedEvent))
            for (const auto& task : *event.value.as_array())
                if (*task.find("id")->as_string() == id)
                    statuses.push_back(*task.find("status")->as_string());
        return statuses;
    }

    // Declared before h, so the zone is set before the harness is built and restored only after
    // the harness is destroyed.
    LocalZone zone_{"UTC"};
    TaskHarness h;
};

TEST_F(SchedulerLoop, ATickWithNothingDueChangesNothing) {
    auto failed = due("failed", kNow - 10);
    failed.status = "failed";
    auto paused = due("paused", kNow - 10);
    paused.status = "paused";  // an unknown status from the file is never picked
    // failed and paused are past due but not pending, and later is 1 ms in the future, so none of
    // them may be picked.
    put({due("later", kNow + 1), failed, paused});
    const auto before = stored();
    EXPECT_FALSE(tick());
    EXPECT_EQ(stored(), before);
    EXPECT_TRUE(h.page->events().empty());
    // Nothing changed, so nothing was saved and the store file was never created.
    EXPECT_FALSE(std::filesystem::exists(h.dir() / "yelt-store.json"));
    EXPECT_EQ(h.model.request_count(), 0u);
}

TEST_F(SchedulerLoop, TheEarliestDueScheduleRunsOnePerTickAndItsOutcomeIsRecorded) {
    // early and early-twin share the earliest due time; the one listed first runs first, one
    // schedule per tick, then late, and future never runs at kNow.
    put({due("late", kNow - 1000), due("early", kNow - 5000), due("early-twin", kNow - 5000),
         due("future", kNow + 1)});
    // The scripted replies are consumed in order, one per run.
    h.script({done_reply("watered"), done_reply("twin watered"), done_reply("late watered")});

    ASSERT_TRUE(tick());
    auto early = find("early");
    EXPECT_EQ(early.status, "done");
    // last_run_ms is the tick's now, while a finished one-off keeps its old next_run_ms.
    EXPECT_EQ(early.last_run_ms, kNow);
    EXPECT_EQ(early.last_result, "watered");
    EXPECT_EQ(early.last_steps, 1u);
    EXPECT_EQ(early.run_count, 1u);
    EXPECT_EQ(early.next_run_ms, kNow - 5000);
    EXPECT_EQ(find("early-twin").status, "pending");
    // Marked running and broadcast before the run, broadcast again once recorded.
    EXPECT_EQ(broadcast_statuses("early"), (std::vector<std::string>{"running", "done"}));
    // The run went through the task runner: its events and its history entry.
    auto done = h.events("task://done");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(*done[0].value.find("summary")->as_string(), "watered");
    auto history = h.history_entries();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].instruction, "water the plants");
    EXPECT_EQ(history[0].origin, "This desktop");
    // The run gets its own history id, distinct from the schedule id.
    EXPECT_NE(history[0].id, "early");
    ASSERT_TRUE(h.slot->task);
    EXPECT_TRUE(h.slot->task->finished.load());

    ASSERT_TRUE(tick());
    EXPECT_EQ(find("early-twin").last_result, "twin watered");
    ASSERT_TRUE(tick());
    EXPECT_EQ(find("late").last_result, "late watered");
    EXPECT_FALSE(tick());
    EXPECT_EQ(find("future").status, "pending");
}

TEST_F(SchedulerLoop, ABusySlotPutsTheScheduleBackWithoutCountingARun) {
    put({due("hourly", kNow - 10, Repeat{RepeatKind::Hourly})});
    // The page's task occupies the slot, so every tick here finds it busy.
    auto page_task = brain::ensure_no_running_task(*h.slot, "page-task");
    ASSERT_TRUE(page_task);

    // Each tick picks the schedule, marks it running, finds the slot busy and puts it back as
    // pending. So last_run_ms ends at kNow + 1, while next_run_ms and run_count stay unchanged.
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(tick(kNow + i));
    auto hourly = find("hourly");
    EXPECT_EQ(hourly.status, "pending");
    EXPECT_EQ(hourly.next_run_ms, kNow - 10);
    EXPECT_EQ(hourly.last_run_ms, kNow + 1);
    EXPECT_EQ(hourly.run_count, 0u);
    EXPECT_EQ(hourly.last_result, std::nullopt);
    EXPECT_EQ(broadcast_statuses("hourly"),
              (std::vector<std::string>{"running", "pending", "running", "pending"}));
    EXPECT_EQ(h.slot->task, *page_task);  // the page's task was not touched
    EXPECT_EQ(h.model.request_count(), 0u);
}

TEST_F(SchedulerLoop, AStoredScheduleThatCannotRunIsRecordedAsAFailedRun) {
    auto blank = due("blank", kNow - 20);
    blank.instruction = " \t ";
    // odd is due earlier, so it runs first. Its capital-D target fails on the first tick, and
    // blank fails on the second.
    put({due("odd", kNow - 30, Repeat{RepeatKind::Daily}, "Desktop"), blank});

    ASSERT_TRUE(tick());
    auto odd = find("odd");
    EXPECT_EQ(odd.last_result, "unknown target 'Desktop' (expected phone|desktop)");
    EXPECT_EQ(odd.last_steps, 0u);
    EXPECT_EQ(odd.run_count, 1u);
    EXPECT_EQ(odd.status, "pending");
    // Because the schedule is daily, it returns to pending with its next grid slot after kNow,
    // kNow - 30 + kDayMs, after counting one run with zero steps.
    EXPECT_EQ(odd.next_run_ms, kNow - 30 + kDayMs);

    ASSERT_TRUE(tick());
    auto failed = find("blank");
    EXPECT_EQ(failed.status, "failed");
    EXPECT_EQ(failed.last_result, "instruction is empty");
    // Neither failed schedule reached the model or the task runner.
    EXPECT_EQ(h.model.request_count(), 0u);
    EXPECT_TRUE(h.events("task://done").empty());
}

// Only the slot's own refusal is a busy slot, whatever words a stored target holds.
TEST_F(SchedulerLoop, ATargetSayingAlreadyRunningFailsOnceAsAnUnknownTarget) {
    const std::string target = "a task is already running";
    put({due("odd", kNow - 30, {}, target)});
    ASSERT_TRUE(tick());
    auto odd = find("odd");
    EXPECT_EQ(odd.status, "failed");
    // The error is the unknown-target text, not the slot's busy refusal, so this one-off fails and
    // is not put back.
    EXPECT_EQ(odd.last_result, unknown_run_target_error(target));
    EXPECT_EQ(odd.run_count, 1u);
    // Fifteen seconds later nothing is due, so the failed one-off is not tried again.
    EXPECT_FALSE(tick(kNow + 15'000));
    EXPECT_EQ(broadcast_statuses("odd"), (std::vector<std::string>{"running", "failed"}));
}

TEST_F(SchedulerLoop, ARunOnBehalfOfAPhoneReportsToIt) {
    ScriptedPhone phone(h.link, h.executor(), "ph1");
    auto task = due("for-phone", kNow - 1);
    // The creator device ph1 makes the run send its TaskResult to the phone whose session
    // announced ph1.
    task.creator_device = "ph1";
    put({task});
    h.script({done_reply("done for you")});
    ASSERT_TRUE(tick());
    ASSERT_TRUE(phone.wait_for(MsgKind::TaskResult));
    auto results = phone.frames_of(MsgKind::TaskResult);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(*results[0].payload.find("summary")->as_string(), "done for you");
    EXPECT_EQ(find("for-phone").status, "done");
}

TEST_F(SchedulerLoop, BroadcastReachesThePageAndEveryConnectedPairedPhone) {
    ScriptedPhone paired(h.link, h.executor(), "ph1");
    ScriptedPhone stranger(h.link, h.executor(), "ph2");  // a session whose key is not paired
    {
        auto data = store::lock_store(*h.store);
        // Neither paired entry has the id ph1 or ph2, yet ph1 receives the update and ph2 does
        // not, so addressees are not chosen by the paired ids alone.
        data->paired = {{"ph3", "Away", "KEY-ph3"}, {"ph1-old-id", "Mine", "KEY-ph1"}};
    }
    auto task = due("s1", 5, Repeat::every_minutes(30));
    task.last_result = "ok";
    put({task});

    broadcast_schedules(h.page, *h.store, *h.link);
    auto page = h.events(kSchedulesChangedEvent);
    ASSERT_EQ(page.size(), 1u);
    // The page gets the list as an array with fields in declaration order; the phone frame below
    // holds the same values with its keys in alphabetical order.
    EXPECT_EQ(
        page[0].payload,
        R"([{"id":"s1","instruction":"water the plants","target":"desktop","autopilot":false,"next_run_ms":5,"repeat":{"kind":"every_minutes","minutes":30},"status":"pending","created_at":1,"last_run_ms":null,"last_result":"ok","last_steps":null,"run_count":0,"creator_device":null}])");

    ASSERT_TRUE(paired.wait_for(MsgKind::ScheduleUpdate));
    auto frames = paired.frames_of(MsgKind::ScheduleUpdate);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].from, brain::test::kOwnId);
    EXPECT_EQ(frames[0].to, "ph1");  // the id its session announced
    EXPECT_EQ(frames[0].task_id, std::nullopt);
    EXPECT_EQ(
        json::to_string(frames[0].payload),
        R"({"schedules":[{"autopilot":false,"created_at":1,"creator_device":null,"id":"s1","instruction":"water the plants","last_result":"ok","last_run_ms":null,"last_steps":null,"next_run_ms":5,"repeat":{"kind":"every_minutes","minutes":30},"run_count":0,"status":"pending","target":"desktop"}]})");
    // Only ph1 is addressed; the away entry ph3 and the stranger's session ph2 are not.
    EXPECT_EQ(broadcast_addressees(*h.link), std::vector<std::string>{"ph1"});
    EXPECT_TRUE(stranger.frames().empty());

    // An empty list is an empty array.
    put({});
    broadcast_schedules(h.page, *h.store, *h.link);
    // An empty list is still broadcast, as "[]".
    EXPECT_EQ(h.events(kSchedulesChangedEvent).back().payload, "[]");
}

// The clock never advances, so every tick of the loop sees kNow.
std::int64_t fixed_clock() {
    return kNow;
}

TEST_F(SchedulerLoop, TheLoopMendsInterruptedSchedulesAndThenTicks) {
    auto cut_once = due("cut-once", kNow - 5000);
    cut_once.status = "running";
    auto cut_daily = due("cut-daily", kNow - 5000, Repeat{RepeatKind::Daily});
    cut_daily.status = "running";
    put({cut_once, cut_daily, due("waiting", kNow - 10)});
    h.script({done_reply("watered")});

    // A 1 ms interval and the fixed clock; the test waits until "waiting" is broadcast as done.
    SchedulerOptions options{std::chrono::milliseconds(1), fixed_clock};
    async::spawn(h.executor(), "scheduler", run_scheduler(h.context, options));
    ASSERT_TRUE(test_support::FakeModelServer::wait_until([&] {
        auto statuses = broadcast_statuses("waiting");
        return !statuses.empty() && statuses.back() == "done";
    }));

    // The repair fails the running one-off and moves the daily schedule to its next slot, kNow -
    // 5000 + kDayMs, counting no run for either. Neither is then due at kNow, which leaves the
    // only scripted reply for "waiting".
    auto once = find("cut-once");
    EXPECT_EQ(once.status, "failed");
    EXPECT_EQ(once.last_result, "interrupted: the program ended during the run");
    EXPECT_EQ(once.run_count, 0u);
    auto daily = find("cut-daily");
    EXPECT_EQ(daily.status, "pending");
    EXPECT_EQ(daily.next_run_ms, kNow - 5000 + kDayMs);
    EXPECT_EQ(daily.run_count, 0u);
    // The repair is broadcast before the first tick's own broadcasts.
    EXPECT_EQ(broadcast_statuses("waiting"),
              (std::vector<std::string>{"pending", "running", "done"}));
    EXPECT_EQ(broadcast_statuses("cut-once").front(), "failed");
    EXPECT_EQ(broadcast_statuses("waiting").front(), "pending");
}

// A tick that throws (here its clock) is logged and the loop ticks on.
TEST_F(SchedulerLoop, TheLoopOutlivesATickThatThrows) {
    put({due("waiting", kNow - 10)});
    h.script({done_reply("watered")});
    // Shared and atomic because the lambda is copied into the options and is called from the
    // loop's coroutine while the test reads the count.
    auto calls = std::make_shared<std::atomic<int>>(0);
    SchedulerOptions options{std::chrono::milliseconds(1), [calls]() -> std::int64_t {
                                 // The repair at start and the first two ticks fail.
                                 if (++*calls <= 3) throw std::runtime_error("clock fault");
                                 return kNow;
                             }};
    async::spawn(h.executor(), "scheduler", run_scheduler(h.context, options));
    ASSERT_TRUE(test_support::FakeModelServer::wait_until([&] {
        auto statuses = broadcast_statuses("waiting");
        return !statuses.empty() && statuses.back() == "done";
    }));
    // Three throwing clock calls and at least one that returns kNow.
    EXPECT_GE(calls->load(), 4);
    EXPECT_EQ(find("waiting").last_result, "watered");
}

// The start of a run fails after the schedule was marked "running" (here its broadcast, with
// something that is no std::exception): the loop goes on, and the schedule is put back as it was
// and runs on a later tick.
TEST_F(SchedulerLoop, AScheduleWhoseStartThrowsIsPutBackAndRunsLater) {
    put({due("waiting", kNow - 10)});
    h.script({done_reply("watered")});
    // fetch_sub returns the old value, so the first two schedules-changed emits throw an int and
    // every later emit passes.
    auto failures = std::make_shared<std::atomic<int>>(2);
    h.page->on_emit = [failures](std::string_view event) {
        if (event == kSchedulesChangedEvent && failures->fetch_sub(1) > 0) throw 42;
    };
    SchedulerOptions options{std::chrono::milliseconds(1), fixed_clock};
    async::spawn(h.executor(), "scheduler", run_scheduler(h.context, options));
    ASSERT_TRUE(test_support::FakeModelServer::wait_until([&] {
        auto statuses = broadcast_statuses("waiting");
        return !statuses.empty() && statuses.back() == "done";
    }));
    auto ran = find("waiting");
    EXPECT_EQ(ran.last_result, "watered");
    EXPECT_EQ(ran.run_count, 1u);
    // The throwing emits left no event, and run_count is 1, so the failed starts counted no run.
    EXPECT_EQ(broadcast_statuses("waiting"), (std::vector<std::string>{"running", "done"}));
}

}  // namespace
}  // namespace yelt::scheduler::test

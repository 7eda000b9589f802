/*
 * Tests the schedule operations on a settings store that writes a JSON file in a temporary
 * directory. The operations are adding a schedule with its ordered checks, removing one by id,
 * recording a run's outcome, and repairing schedules left "running". The fixture reads both the
 * store's in-memory list and the file itself, so a test can tell a change kept in memory from a
 * change that was saved. Each operation is run to completion with run_async, and errors come back
 * as plain text.
 */
#include "scheduler/schedule_ops.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "fakes/fake_secret_store.hpp"
#include "scheduler/local_zone.hpp"
#include "scheduler/next_run.hpp"
#include "store/store_data.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

namespace yelt::scheduler::test {
namespace {

using store::Repeat;
using store::RepeatKind;
using store::ScheduledTask;
using test_support::run_async;

class ScheduleOps : public ::testing::Test {
  protected:
    // The store starts with no file on disk; the file appears only when an operation saves, which
    // the tests check with std::filesystem::exists.
    std::shared_ptr<store::SettingsStore> make_store(const std::filesystem::path& file) {
        return std::make_shared<store::SettingsStore>(
            file, store::StoreData{.device_id = "pc", .device_name = "PC"},
            std::make_shared<fakes::FakeSecretStore>(), platform::HostIdentity{});
    }
    std::vector<ScheduledTask> stored() { return store::list_scheduled(*store_); }
    // The schedules as the settings file holds them now.
    std::vector<ScheduledTask> in_file() {
        // Parses the file with the store's own JSON reader; a parse failure is reported and yields
        // an empty list.
        std::ifstream in(file_);
        std::stringstream text;
        text << in.rdbuf();
        auto data = store::store_data_from_json(text.str());
        EXPECT_TRUE(data.has_value()) << text.str();
        return data ? data->scheduled : std::vector<ScheduledTask>{};
    }
    // Writes straight through lock_store without saving, so the file stays as it was until an
    // operation under test saves.
    void put(std::vector<ScheduledTask> schedules) {
        store::lock_store(*store_)->scheduled = std::move(schedules);
    }

    test_support::TempDir temp_;
    std::filesystem::path file_ = temp_.path() / "yelt-store.json";
    // Members are built in declaration order, so temp_ and file_ must stay declared before store_,
    // which is built from file_.
    std::shared_ptr<store::SettingsStore> store_ = make_store(file_);
};

// Defaults to "running" with a past run and run_count 2, so a test can see what recording or
// repairing changes and what it leaves alone.
ScheduledTask schedule(std::string id, Repeat repeat, std::string status = "running") {
    return ScheduledTask{.id = std::move(id),
                         .instruction = "water the plants",
                         .target = "desktop",
                         .next_run_ms = 1'767'945'600'000,  // Friday 9 January 2026, 08:00 UTC
                         .repeat = repeat,
                         .status = std::move(status),
                         .created_at = 1,
                         .last_run_ms = 1'767'945'610'000,
                         .run_count = 2};
}

TEST_F(ScheduleOps, AddChecksInOrderThenAppendsAPendingSchedule) {
    struct Refusal {
        store::NewSchedule request;
        std::string error;
    };
    // Each request stops at a different check, in order. A blank instruction (the whitespace
    // includes a no-break space) is refused before its bad target. A target must equal "phone" or
    // "desktop" exactly, so a leading space is not trimmed. A zero-minute interval is refused only
    // once the target is valid.
    const Refusal refusals[] = {
        {{" \t\n\u00a0", "Desktop", 1, Repeat::every_minutes(0)}, "instruction is empty"},
        {{"x", "Desktop", 1, Repeat::every_minutes(0)}, "unknown target 'Desktop'"},
        {{"x", " phone", 1, {}}, "unknown target ' phone'"},
        {{"x", "phone", 1, Repeat::every_minutes(0)}, "interval must be at least 1 minute"},
    };
    for (const auto& r : refusals) {
        auto added = run_async(add_schedule(store_, r.request, std::nullopt));
        ASSERT_FALSE(added);
        EXPECT_EQ(added.error(), r.error);
    }
    EXPECT_TRUE(stored().empty());
    // Refusals leave the list empty and create no file.
    EXPECT_FALSE(std::filesystem::exists(file_));

    // The instruction is trimmed, the fifth field sets autopilot, and "p1" is recorded as the
    // creator device.
    auto first = run_async(add_schedule(
        store_, {"  send the report \n", "phone", -5, Repeat::every_minutes(1), true}, "p1"));
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->id.size(), 36u);
    EXPECT_EQ(first->instruction, "send the report");
    EXPECT_EQ(first->target, "phone");
    EXPECT_TRUE(first->autopilot);
    EXPECT_EQ(first->next_run_ms, -5);  // a time in the past is accepted
    EXPECT_EQ(first->repeat, Repeat::every_minutes(1));
    EXPECT_EQ(first->status, "pending");
    // created_at comes from the real clock, so it is only bounded below.
    EXPECT_GT(first->created_at, 1'700'000'000'000);
    EXPECT_EQ(first->last_run_ms, std::nullopt);
    EXPECT_EQ(first->last_result, std::nullopt);
    EXPECT_EQ(first->last_steps, std::nullopt);
    EXPECT_EQ(first->run_count, 0u);
    EXPECT_EQ(first->creator_device, "p1");

    auto second = run_async(add_schedule(store_, {"b", "desktop", 7, {}, false}, std::nullopt));
    ASSERT_TRUE(second);
    EXPECT_NE(second->id, first->id);
    // New schedules are appended in order, and the file matches memory after each save.
    EXPECT_EQ(stored(), (std::vector{*first, *second}));
    EXPECT_EQ(in_file(), stored());
}

TEST_F(ScheduleOps, FailedSavesAnswerTheirTextAndKeepTheChangeInMemory) {
    { std::ofstream blocker(temp_.path() / "file"); }
    store_ = make_store(temp_.path() / "file" / "yelt-store.json");
    auto added = run_async(add_schedule(store_, {"x", "desktop", 1, {}, false}, std::nullopt));
    ASSERT_FALSE(added);
    EXPECT_TRUE(added.error().starts_with("cannot ")) << added.error();
    // The failed save's error text starts with "cannot", yet the new schedule stays in memory.
    ASSERT_EQ(stored().size(), 1u);

    // Removal also fails to save, but the entry is still gone from memory.
    auto removed = run_async(remove_schedule(store_, stored()[0].id));
    ASSERT_FALSE(removed);
    EXPECT_TRUE(stored().empty());
}

TEST_F(ScheduleOps, RemoveTakesEveryEntryWithTheIdAndAlwaysSaves) {
    // With duplicate ids, remove drops every match and reports true.
    put({schedule("a", {}), schedule("b", {}), schedule("a", {})});
    auto removed = run_async(remove_schedule(store_, "a"));
    ASSERT_TRUE(removed);
    EXPECT_TRUE(*removed);
    ASSERT_EQ(stored().size(), 1u);
    EXPECT_EQ(stored()[0].id, "b");

    // The file is deleted first, so its reappearance shows that a remove matching nothing still
    // saves, returning false.
    std::filesystem::remove(file_);
    auto none = run_async(remove_schedule(store_, "zzz"));
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    EXPECT_EQ(in_file().size(), 1u);
}

TEST_F(ScheduleOps, RecordingARunEndsAOnceScheduleAndAdvancesARepeatingOne) {
    LocalZone zone("UTC");
    const std::int64_t now = 1'767'945'610'000;
    put({schedule("once-ok", {}), schedule("once-bad", {}),
         schedule("weekdays", Repeat{RepeatKind::Weekdays}), schedule("twin", {}),
         schedule("twin", {})});
    auto all = stored();
    // A successful one-off becomes done, and run_count goes from 2 to 3; next_run_ms and
    // last_run_ms are left for the loop to set.
    run_async(record_schedule_run(store_, all[0], true, "sent", 4, now));
    run_async(record_schedule_run(store_, all[1], false, "no network", 0, now));
    // A failed weekdays run still goes back to pending. now is 10 s past Friday 08:00, so next is
    // Monday 08:00, 1'768'204'800'000.
    run_async(record_schedule_run(store_, all[2], false, "failed too", 3, now));
    // With two entries named "twin", only the first is updated; all[4] must come out unchanged.
    run_async(record_schedule_run(store_, all[3], true, "first only", 1, now));

    auto after = stored();
    EXPECT_EQ(after[0].status, "done");
    EXPECT_EQ(after[0].last_result, "sent");
    EXPECT_EQ(after[0].last_steps, 4u);
    EXPECT_EQ(after[0].run_count, 3u);
    EXPECT_EQ(after[0].next_run_ms, all[0].next_run_ms);
    EXPECT_EQ(after[0].last_run_ms, all[0].last_run_ms);  // set by the loop, not here
    EXPECT_EQ(after[1].status, "failed");
    EXPECT_EQ(after[1].next_run_ms, all[1].next_run_ms);
    // A repeating schedule goes back to pending after a failure too: Friday to Monday.
    EXPECT_EQ(after[2].status, "pending");
    EXPECT_EQ(after[2].next_run_ms, 1'768'204'800'000);
    EXPECT_EQ(after[2].last_result, "failed too");
    EXPECT_EQ(after[3].status, "done");
    EXPECT_EQ(after[4], all[4]);
    EXPECT_EQ(in_file(), after);

    // A schedule removed while it ran is not brought back, and nothing is saved.
    std::filesystem::remove(file_);
    // Recording a run for an id no longer in the list adds nothing and saves nothing.
    run_async(record_schedule_run(store_, schedule("gone", {}), true, "x", 1, now));
    EXPECT_EQ(stored(), after);
    EXPECT_FALSE(std::filesystem::exists(file_));
}

TEST(ScheduleRepair, SchedulesLeftRunningAreInterruptedWithoutCountingARun) {
    LocalZone zone("UTC");
    // 3 days and 1 ms after the Friday 08:00 due time.
    const std::int64_t now = 1'767'945'600'000 + 3 * kDayMs + 1;  // Monday, 08:00:00.001
    std::vector<ScheduledTask> list{
        schedule("once", {}), schedule("daily", Repeat{RepeatKind::Daily}),
        schedule("pending", {}, "pending"), schedule("done", {}, "done")};
    const auto before = list;
    // Returns true because at least one schedule was changed.
    ASSERT_TRUE(repair_interrupted_schedules(list, now));
    EXPECT_EQ(list[0].status, "failed");
    EXPECT_EQ(list[0].last_result, kInterruptedResult);
    EXPECT_EQ(list[0].next_run_ms, before[0].next_run_ms);
    // Repair counts no run: run_count stays 2.
    EXPECT_EQ(list[0].run_count, 2u);
    EXPECT_EQ(list[1].status, "pending");
    // Monday 08:00 is 1 ms before now, so the daily schedule moves to Tuesday 08:00, Friday plus
    // four days.
    EXPECT_EQ(list[1].next_run_ms, before[1].next_run_ms + 4 * kDayMs);
    EXPECT_EQ(list[1].last_result, kInterruptedResult);
    EXPECT_EQ(list[1].run_count, 2u);
    EXPECT_EQ(list[2], before[2]);
    EXPECT_EQ(list[3], before[3]);
    // With nothing left "running", a second repair changes nothing and returns false.
    EXPECT_FALSE(repair_interrupted_schedules(list, now));
}

}  // namespace
}  // namespace yelt::scheduler::test

// The schedule commands through the dispatcher, as the page calls them.
#include <gtest/gtest.h>

#include "brain/task_harness.hpp"
#include "scheduler/schedule_broadcast.hpp"

namespace yelt::commands {
namespace {

using brain::test::TaskHarness;

// The event sent whenever the stored schedule list may have changed.
constexpr std::string_view kChanged = "schedules://changed";

// The stored list in the same JSON form that events and list_schedules carry.
std::string stored_json(TaskHarness& h) {
    return scheduler::schedules_to_json(store::list_scheduled(*h.store));
}

TEST(ScheduleCommands, ParseAnswersTheDraftWithEveryKey) {
    TaskHarness h;
    // The model wraps a loosely written object, with bare keys, single quotes and a trailing
    // comma, in prose, and the parser still reads it.
    h.script(
        {"Here: {is_schedule: true, task: 'back up the photos', time: '23:00', "
         "repeat: 'weekdays', target: 'desktop', autopilot: true,}"});
    // Every key is present in a fixed order, and those the model left out are null.
    EXPECT_EQ(
        h.call(
            "parse_schedule",
            R"({"instruction":"back up photos at 11pm on weekdays","now":"Fri 2026-01-09 17:00"})"),
        R"({"is_schedule":true,"task":"back up the photos","target":"desktop","date":null,"time":"23:00","in_minutes":null,"repeat":"weekdays","autopilot":true})");

    // No usable provider: the request itself as a task that is not scheduled; no error.
    store::lock_store(*h.store)->provider.provider = "openai_compat";
    // Without a usable provider the instruction comes back untrimmed as the task.
    EXPECT_EQ(
        h.call("parse_schedule", R"({"instruction":"  open mail ","now":"x"})"),
        R"({"is_schedule":false,"task":"  open mail ","target":null,"date":null,"time":null,"in_minutes":null,"repeat":null,"autopilot":null})");
    // Empty strings give the same not-scheduled draft.
    EXPECT_EQ(
        h.call("parse_schedule", R"({"instruction":"","now":""})"),
        R"({"is_schedule":false,"task":"","target":null,"date":null,"time":null,"in_minutes":null,"repeat":null,"autopilot":null})");
    // A missing `now` is an argument error, raised before any model call.
    EXPECT_EQ(h.call("parse_schedule", R"({"instruction":"x"})"),
              std::unexpected(std::string("invalid args `now` for command `parse_schedule`: "
                                          "command parse_schedule missing required key now")));
    // Only the first parse reached the model.
    EXPECT_EQ(h.model.request_count(), 1u);
}

TEST(ScheduleCommands, CreateStoresBroadcastsAndAnswersTheNewSchedule) {
    TaskHarness h;
    // An unknown key, here "extra", is ignored rather than refused.
    auto created = h.call(
        "create_schedule",
        R"({"schedule":{"instruction":" check the backups ","target":"desktop","at_ms":1767600000000,"repeat":{"kind":"weekdays"},"autopilot":false,"extra":1}})");
    ASSERT_TRUE(created) << created.error();
    auto stored = store::list_scheduled(*h.store);
    ASSERT_EQ(stored.size(), 1u);
    std::string expected;
    store::scheduled_task_to_json(stored[0], expected);
    EXPECT_EQ(*created, expected);
    // The instruction is trimmed before it is stored.
    EXPECT_EQ(stored[0].instruction, "check the backups");
    EXPECT_EQ(stored[0].next_run_ms, 1767600000000);
    EXPECT_EQ(stored[0].repeat.kind, store::RepeatKind::Weekdays);
    // A schedule made from the page has no creator device.
    EXPECT_EQ(stored[0].creator_device, std::nullopt);
    // The event went out before the reply.
    auto events = h.events(kChanged);
    ASSERT_EQ(events.size(), 1u);
    // The event carries the full stored list, not just the new schedule.
    EXPECT_EQ(events[0].payload, stored_json(h));

    // The positional form, with the defaults for the rest.
    auto positional = h.call("create_schedule", R"({"schedule":["ping","phone",5]})");
    ASSERT_TRUE(positional) << positional.error();
    EXPECT_EQ(store::list_scheduled(*h.store).size(), 2u);
    EXPECT_EQ(h.call("list_schedules", "{}"), stored_json(h));
}

TEST(ScheduleCommands, CreateRefusalsChangeAndBroadcastNothing) {
    TaskHarness h;
    struct Case {
        std::string_view args;
        std::string_view error;
    };
    const Case cases[] = {
        {R"({"schedule":{"instruction":"x","target":"Desktop","at_ms":1}})",
         "unknown target 'Desktop'"},
        {R"({"schedule":{"instruction":"\t","target":"Desktop","at_ms":1}})",
         "instruction is empty"},
        {R"({"schedule":{"instruction":"x","target":"phone","at_ms":1,"repeat":["every_minutes",0]}})",
         "interval must be at least 1 minute"},
        {R"({"schedule":{"instruction":"x","target":"phone","at_ms":1.5}})",
         "invalid args `schedule` for command `create_schedule`: invalid type: floating point "
         "`1.5`, expected i64"},
        {R"({"schedule":{"instruction":"x","target":"phone","at_ms":9223372036854775808}})",
         "invalid args `schedule` for command `create_schedule`: invalid value: integer "
         "`9223372036854775808`, expected i64"},
        {R"({"schedule":{"instruction":"x","target":"phone","at_ms":1,"repeat":"daily"}})",
         "invalid args `schedule` for command `create_schedule`: invalid type: string "
         "\"daily\", expected internally tagged enum Repeat"},
        {R"({"schedule":{"instruction":"x","target":"phone","at_ms":1,"at_ms":2}})",
         "invalid args `schedule` for command `create_schedule`: duplicate field `at_ms`"},
        {R"({"schedule":{"instruction":"x","target":"phone","at_ms":1,"repeat":)"
         R"({"kind":"daily","kind":"hourly"}}})",
         "invalid args `schedule` for command `create_schedule`: duplicate field `kind`"},
        {R"({"schedule":{"instruction":"x","target":"phone"}})",
         "invalid args `schedule` for command `create_schedule`: missing field `at_ms`"},
        {R"({})",
         "invalid args `schedule` for command `create_schedule`: command "
         "create_schedule missing required key schedule"},
    };
    for (const auto& c : cases) {
        auto reply = h.call("create_schedule", c.args);
        ASSERT_FALSE(reply) << c.args;
        EXPECT_EQ(reply.error(), c.error) << c.args;
    }
    // No refusal stored anything or sent an event.
    EXPECT_TRUE(store::list_scheduled(*h.store).empty());
    EXPECT_TRUE(h.events(kChanged).empty());
    EXPECT_EQ(h.call("list_schedules", "{}"), "[]");
}

TEST(ScheduleCommands, CancelRemovesByIdAndAlwaysBroadcasts) {
    TaskHarness h;
    ASSERT_TRUE(h.call("create_schedule",
                       R"({"schedule":{"instruction":"a","target":"desktop","at_ms":1}})"));
    const std::string id = store::list_scheduled(*h.store).at(0).id;

    // An unknown id answers false but still sends an event.
    EXPECT_EQ(h.call("cancel_schedule", R"({"id":"no-such-id"})"), "false");
    auto events = h.events(kChanged);
    ASSERT_EQ(events.size(), 2u);
    // The second event repeats the list from the create's event, unchanged.
    EXPECT_EQ(events[1].payload, events[0].payload);  // the unchanged list

    EXPECT_EQ(h.call("cancel_schedule", R"({"id":")" + id + R"("})"), "true");
    // After the real cancel, the last event carries the empty list.
    EXPECT_EQ(h.events(kChanged).back().payload, "[]");
    // An id must be text; a number is refused.
    EXPECT_EQ(h.call("cancel_schedule", R"({"id":5})"),
              std::unexpected(std::string("invalid args `id` for command `cancel_schedule`: "
                                          "invalid type: integer `5`, expected a string")));
}

}  // namespace
}  // namespace yelt::commands

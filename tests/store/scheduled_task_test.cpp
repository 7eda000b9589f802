/*
 * Tests how scheduled tasks, their repeat rules and new-schedule requests are read from and
 * written to JSON. A task is written two ways: scheduled_task_to_json emits keys in field order
 * with nulls for unset values, while scheduled_task_to_value builds a value that json::to_string
 * prints with sorted keys. Both must read back to an equal task. Each type is also read from a
 * positional array form, and errors are checked only by the start of their message.
 */
#include "store/scheduled_task.hpp"

#include <gtest/gtest.h>

#include "common/json_reader.hpp"
#include "common/json_writer.hpp"

namespace yelt::store {
namespace {

TEST(ScheduledTask, BothFormsWriteEveryKeyAndReadBack) {
    // Only some fields are set and the rest keep their defaults, which the expected text shows as
    // autopilot false, run_count 0 and null for the optional fields.
    ScheduledTask task{.id = "s1",
                       .instruction = "water the plants",
                       .target = "desktop",
                       .next_run_ms = 1767600000000,
                       .repeat = Repeat::every_minutes(30),
                       .status = "pending",
                       .created_at = 5};
    std::string page;
    scheduled_task_to_json(task, page);
    EXPECT_EQ(
        page,
        R"({"id":"s1","instruction":"water the plants","target":"desktop","autopilot":false,"next_run_ms":1767600000000,"repeat":{"kind":"every_minutes","minutes":30},"status":"pending","created_at":5,"last_run_ms":null,"last_result":null,"last_steps":null,"run_count":0,"creator_device":null})");
    // The content is the same but the keys come out in alphabetical order, so this form is
    // compared on its own rather than against page.
    EXPECT_EQ(
        json::to_string(scheduled_task_to_value(task)),
        R"({"autopilot":false,"created_at":5,"creator_device":null,"id":"s1","instruction":"water the plants","last_result":null,"last_run_ms":null,"last_steps":null,"next_run_ms":1767600000000,"repeat":{"kind":"every_minutes","minutes":30},"run_count":0,"status":"pending","target":"desktop"})");
    auto back = scheduled_task_schema().from_text(page);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, task);

    // The second round trip goes through the value form and fills the optional fields with edge
    // values: a negative time and 4294967295, the largest u32.
    task.repeat = Repeat{RepeatKind::Weekdays};
    task.last_run_ms = -1;
    task.last_result = "ok";
    task.last_steps = 4294967295u;
    task.creator_device = "p";
    auto value = scheduled_task_schema().from_value(scheduled_task_to_value(task));
    ASSERT_TRUE(value) << value.error();
    EXPECT_EQ(*value, task);
}

TEST(ScheduledTask, RepeatReadsItsObjectAndArrayForms) {
    struct Case {
        std::string_view text;
        std::string_view result;  // the written form, or the error
    };
    // The cases show several rules. A kind drops keys or array elements it does not use, and key
    // order does not matter. Zero minutes is accepted, kind is case-sensitive, and minutes must be
    // a whole number within u32.
    const Case cases[] = {
        {R"({"kind":"daily"})", R"({"kind":"daily"})"},
        {R"({"kind":"daily","minutes":5})", R"({"kind":"daily"})"},
        {R"({"minutes":5,"kind":"every_minutes"})", R"({"kind":"every_minutes","minutes":5})"},
        {R"({"kind":"every_minutes","minutes":0})", R"({"kind":"every_minutes","minutes":0})"},
        {R"(["every_minutes",15])", R"({"kind":"every_minutes","minutes":15})"},
        {R"(["weekly",1,2])", R"({"kind":"weekly"})"},
        {R"({"kind":"every_minutes"})", "missing field `minutes`"},
        {R"({"kind":"every_minutes","minutes":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"kind":"every_minutes","minutes":4294967296})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"kind":"every_minutes","minutes":1.0})",
         "invalid type: floating point `1.0`, expected u32"},
        {R"(["every_minutes"])",
         "invalid length 0, expected struct variant Repeat::EveryMinutes with 1 element"},
        {R"({"minutes":5})", "missing field `kind`"},
        {R"({"kind":"Daily"})",
         "unknown variant `Daily`, expected one of `once`, `hourly`, `daily`, `weekdays`, "
         "`weekly`, `every_minutes`"},
        {R"([])", "invalid length 0, expected internally tagged enum Repeat"},
        {R"("daily")", "invalid type: string \"daily\", expected internally tagged enum Repeat"},
        {"null", "invalid type: unit value, expected internally tagged enum Repeat"},
        {"true", "invalid type: boolean `true`, expected internally tagged enum Repeat"},
        {R"({"kind":"daily","kind":"weekly"})", "duplicate field `kind`"},
    };
    for (const auto& c : cases) {
        auto r = repeat_from_json(c.text);
        // A success is written back out, so it is compared in its normalized object form, while a
        // failure is compared by its error text.
        std::string got = r ? json::to_string(repeat_to_value(*r)) : r.error();
        // Only the start is matched, which leaves the reader free to add detail after the message.
        EXPECT_TRUE(got.starts_with(c.result)) << c.text << " -> " << got;
    }
}

TEST(ScheduledTask, TheSettingsListIsRefusedAtItsFirstBadSchedule) {
    // The first entry is an object with every optional key left out. The second uses the
    // positional form with twelve elements: id, instruction, target, autopilot, next_run_ms,
    // repeat, status, created_at, three nulls for the last-run fields, then run_count 7.
    auto tasks = scheduled_tasks_from_json(
        R"([{"id":"a","instruction":"i","target":"phone","next_run_ms":1,"status":"odd","created_at":2},
            ["b","j","desktop",true,3,["hourly"],"pending",4,null,null,null,7]])");
    ASSERT_TRUE(tasks) << tasks.error();
    ASSERT_EQ(tasks->size(), 2u);
    // A missing repeat reads as the default Repeat, and status takes any string, including "odd".
    EXPECT_EQ((*tasks)[0].repeat, Repeat{});
    EXPECT_FALSE((*tasks)[0].autopilot);
    EXPECT_EQ((*tasks)[0].status, "odd");
    EXPECT_EQ((*tasks)[1].repeat.kind, RepeatKind::Hourly);
    EXPECT_EQ((*tasks)[1].run_count, 7u);

    struct Case {
        std::string_view text;
        std::string_view prefix;
    };
    // Each case holds one fault, from a missing required key to an array longer than the 13
    // fields. Any one of them refuses the whole list instead of dropping just that entry.
    const Case cases[] = {
        {R"([{"id":"a","instruction":"i","target":"t","next_run_ms":1,"created_at":2}])",
         "missing field `status`"},
        {R"([{"id":"a","id":"b"}])", "duplicate field `id`"},
        {R"([{"id":"a","instruction":"i","target":"t","next_run_ms":1.0,"status":"s","created_at":2}])",
         "invalid type: floating point `1.0`, expected i64"},
        {R"([{"id":"a","instruction":"i","target":"t","next_run_ms":1,"status":"s","created_at":2,"repeat":"daily"}])",
         "invalid type: string \"daily\", expected internally tagged enum Repeat"},
        {R"([{"id":"a","instruction":"i","target":"t","next_run_ms":1,"status":"s","created_at":2,"last_steps":-1}])",
         "invalid value: integer `-1`, expected u32"},
        {R"([["a","i","t"]])", "invalid length 4, expected struct ScheduledTask with 13 elements"},
        {R"([["a","i","t",false,1,{"kind":"once"},"s",2,null,null,null,0,null,1]])",
         "invalid length 14, expected fewer elements in array"},
        {R"({"id":"a"})", "invalid type: map, expected a sequence"},
        {R"([{"id":"a","instruction":"i","target":"t","next_run_ms":1,"status":"s","created_at":2,"repeat":{"kind":"daily","kind":"weekly"}}])",
         "duplicate field `kind`"},
    };
    for (const auto& c : cases) {
        auto r = scheduled_tasks_from_json(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_TRUE(r.error().starts_with(c.prefix)) << c.text << " -> " << r.error();
    }
}

TEST(NewSchedule, DefaultsAndExactIntegers) {
    // Only instruction, target and at_ms are given, so repeat takes its default and autopilot
    // reads false.
    auto plain = new_schedule_schema().from_text(
        R"({"instruction":"x","target":"desktop","at_ms":1767600000000})");
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(*plain, (NewSchedule{"x", "desktop", 1767600000000, {}, false}));
    auto full = new_schedule_schema().from_text(
        R"({"instruction":"x","target":"desktop","at_ms":1,"repeat":{"kind":"weekdays"},"autopilot":true})");
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(full->repeat.kind, RepeatKind::Weekdays);
    EXPECT_TRUE(full->autopilot);
    // at_ms must be written as an exact integer, so a decimal point or an exponent is refused even
    // when the value is whole.
    for (std::string_view at : {"1.0", "1e3"}) {
        std::string text =
            R"({"instruction":"x","target":"desktop","at_ms":)" + std::string(at) + "}";
        EXPECT_FALSE(new_schedule_schema().from_text(text)) << at;
    }
    // The array form is accepted with just three elements, the same three the plain object form
    // gave.
    EXPECT_TRUE(new_schedule_schema().from_text(R"(["x","desktop",5])"));
}

}  // namespace
}  // namespace yelt::store

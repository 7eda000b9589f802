/*
 * Tests schedule extraction. A fixed prompt and a "NOW … Request" user text go to the configured
 * model, and the first object in the reply becomes a draft. Missing fields become null,
 * is_schedule defaults to false, and an empty or whitespace task is replaced by the original
 * request. Any object that cannot be read gives the fallback draft, which keeps the request as the
 * task and marks it as not a schedule. The async tests drive extract_schedule through a
 * TaskHarness whose scripted model records each request it receives.
 */
#include "brain/schedule_extraction.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "brain/reply_parser.hpp"
#include "brain/task_harness.hpp"
#include "support/run_async.hpp"

namespace yelt::brain::test {
namespace {

using test_support::ScriptedResponse;

constexpr std::string_view kRequest = "every day at 6pm send the sales report to my phone";
// The draft for kRequest when nothing is read: the request becomes the task and every other field
// is null.
constexpr std::string_view kFallback =
    R"({"is_schedule":false,"task":"every day at 6pm send the sales report to my phone","target":null,"date":null,"time":null,"in_minutes":null,"repeat":null,"autopilot":null})";

// Pins the prompt's exact shape. Eight line breaks make nine lines, and there is no trailing
// newline. The last line is the JSON-only rule, and the U+2026 ellipsis is followed by a closing
// quote. The user text puts the NOW line, a blank line and then the request.
TEST(ScheduleExtraction, TheQuestionIsNineLinesWithOneEllipsis) {
    EXPECT_EQ(kSchedulePrompt.size(), 1279u);
    EXPECT_EQ(std::count(kSchedulePrompt.begin(), kSchedulePrompt.end(), '\n'), 8);
    EXPECT_FALSE(kSchedulePrompt.ends_with('\n'));
    EXPECT_TRUE(kSchedulePrompt.ends_with("\n- Output JSON only."));
    EXPECT_NE(kSchedulePrompt.find("send\u2026\").\n"), std::string_view::npos);
    EXPECT_EQ(schedule_user_text("Mon 2026-01-05 09:00", "x"),
              "NOW: Mon 2026-01-05 09:00\n\nRequest: x");
}

TEST(ScheduleExtraction, TheDraftIsTheFirstObjectReadStrictlyOrAsJson5) {
    struct Case {
        std::string_view reply;
        std::string_view draft;  // its JSON form; kFallback when unread
    };
    // The second row shows several rules at once. The fenced first object wins over a later one,
    // unknown keys such as extra are dropped, and a negative in_minutes is kept. The third row is
    // JSON5, and its repeat value passes through as written even though it is not a usual one.
    const Case cases[] = {
        {R"({"is_schedule":true,"task":"send the sales report to my phone","target":"phone","date":null,"time":"18:00","in_minutes":null,"repeat":"daily","autopilot":false})",
         R"({"is_schedule":true,"task":"send the sales report to my phone","target":"phone","date":null,"time":"18:00","in_minutes":null,"repeat":"daily","autopilot":false})"},
        {"Sure! Here it is:\n```json\n{\"is_schedule\":true,\"task\":\"t\",\"in_minutes\":-30,"
         "\"extra\":[1,{\"x\":2}]}\n```\nand {\"is_schedule\":false}",
         R"({"is_schedule":true,"task":"t","target":null,"date":null,"time":null,"in_minutes":-30,"repeat":null,"autopilot":null})"},
        {"{is_schedule: true, task: 'call mum', repeat: 'fortnightly', date: '2026-02-01',}",
         R"({"is_schedule":true,"task":"call mum","target":null,"date":"2026-02-01","time":null,"in_minutes":null,"repeat":"fortnightly","autopilot":null})"},
        {R"({"task":"open the mail"})",
         R"({"is_schedule":false,"task":"open the mail","target":null,"date":null,"time":null,"in_minutes":null,"repeat":null,"autopilot":null})"},
        {R"({"is_schedule":true,"task":" \n ","target":"tablet"})",
         R"({"is_schedule":true,"task":"every day at 6pm send the sales report to my phone","target":"tablet","date":null,"time":null,"in_minutes":null,"repeat":null,"autopilot":null})"},
        {R"({"is_schedule":true})",
         R"({"is_schedule":true,"task":"every day at 6pm send the sales report to my phone","target":null,"date":null,"time":null,"in_minutes":null,"repeat":null,"autopilot":null})"},
        // Unreadable objects.
        {R"(I would {maybe} say {"is_schedule":true,"task":"t"})", kFallback},
        {R"({"is_schedule":true,"task":null})", kFallback},
        {R"({"is_schedule":true,"task":"t","in_minutes":1.5})", kFallback},
        {R"({"is_schedule":"true","task":"t"})", kFallback},
        {R"({"is_schedule":true,"task":"a","task":"b"})", kFallback},
        {"{is_schedule: true, task: 'a', task: 'b',}", kFallback},
        {R"({"is_schedule":true,"task":"t","in_minutes":9223372036854775808})", kFallback},
        {R"({"is_schedule":true,"task":"t")", kFallback},
        {"no object at all", kFallback},
        {"", kFallback},
    };
    // Each row is compared through schedule_draft_to_json, so every field is checked and the nulls
    // are written out. Among the fallbacks, an unreadable first object such as {maybe} ends the
    // search instead of moving on to the next one. A fractional or beyond-int64 in_minutes, a
    // string is_schedule, a null task, a repeated key (strict or JSON5) or an unclosed object each
    // reject the whole object.
    for (const auto& c : cases)
        EXPECT_EQ(schedule_draft_to_json(draft_from_reply(c.reply, kRequest)), c.draft) << c.reply;

    // A reply larger than any model reply is read is not searched.
    std::string huge(kMaxReplyBytes, ' ');
    // The padding alone reaches the limit, so the appended object lies wholly past it.
    huge += R"({"is_schedule":true,"task":"t"})";
    EXPECT_EQ(schedule_draft_to_json(draft_from_reply(huge, kRequest)), kFallback);
}

TEST(ScheduleExtraction, AsksTheModelOfTheSettingsWithTheRequestAndNow) {
    TaskHarness h;
    // One scripted reply supplies task, is_schedule, repeat and time; the fields it leaves out
    // come back null.
    h.script(
        {R"({"is_schedule":true,"task":"send the sales report to my phone","repeat":"daily","time":"18:00"})"});
    auto draft = test_support::run_async(
        extract_schedule(h.context, std::string(kRequest), "Friday 2026-01-09 17:05"));
    EXPECT_EQ(draft.task, "send the sales report to my phone");
    EXPECT_TRUE(draft.is_schedule);
    EXPECT_EQ(draft.repeat, "daily");

    // The recorded request body is parsed back. The first message's content must be the prompt
    // verbatim, the second must be the NOW line followed by the request, and no images key may be
    // sent.
    auto requests = h.model.requests();
    ASSERT_EQ(requests.size(), 1u);
    auto body = json::parse(requests[0].body);
    ASSERT_TRUE(body) << requests[0].body;
    const auto& messages = *body->find("messages")->as_array();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(*messages[0].find("content")->as_string(), kSchedulePrompt);
    EXPECT_EQ(*messages[1].find("content")->as_string(),
              "NOW: Friday 2026-01-09 17:05\n\nRequest: every day at 6pm send the sales report to "
              "my phone");
    EXPECT_EQ(messages[1].find("images"), nullptr);
}

TEST(ScheduleExtraction, AModelThatCannotBeAskedGivesTheFallbackDraft) {
    TaskHarness h;
    // A 404 from the model reaches the caller as a draft, not as an error: one request is made and
    // the fallback comes back.
    h.model.push(ScriptedResponse::json(404, R"({"error":"model not found"})"));
    auto failed =
        test_support::run_async(extract_schedule(h.context, std::string(kRequest), "now"));
    EXPECT_EQ(schedule_draft_to_json(failed), kFallback);
    EXPECT_EQ(h.model.request_count(), 1u);

    // No provider can be built: no request at all.
    store::lock_store(*h.store)->provider.provider = "openai_compat";
    // The request count staying at one shows the model was never contacted. With an empty request
    // the fallback's task is empty as well.
    auto unbuilt = test_support::run_async(extract_schedule(h.context, "", "now"));
    EXPECT_EQ(unbuilt, fallback_draft(""));
    EXPECT_EQ(h.model.request_count(), 1u);
}

}  // namespace
}  // namespace yelt::brain::test

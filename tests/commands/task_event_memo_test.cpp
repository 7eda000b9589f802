// The running task's events kept for a page that loads afresh: what a replay sends after each
// sequence of events, and that every event still reaches the page unchanged.

#include "commands/task_event_memo.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fakes/fake_ui_dispatcher.hpp"

namespace yelt::commands {
namespace {

using Events = std::vector<std::pair<std::string, std::string>>;

// Builders for the payloads of step, confirm and done events, each naming its task by task_id.
std::string step(const std::string& task, int n, const std::string& phase = "acting") {
    return R"({"task_id":")" + task + R"(","step":)" + std::to_string(n) + R"(,"phase":")" + phase +
           R"("})";
}
std::string confirm(const std::string& task) {
    return R"({"task_id":")" + task + R"(","reason":"send_message"})";
}
std::string done(const std::string& task) {
    return R"({"task_id":")" + task + R"(","success":true})";
}

// The events sent through the memo, in order, and the events a replay is expected to send after
// them.
struct Case {
    const char* name;
    Events emitted;
    Events replayed;
};

TEST(TaskEventMemoTest, AReplaySendsTheRunningTasksLastStepAndPendingConfirmation) {
    // Read together, the cases keep the running task's last step and its pending confirmation; a
    // later step of that task ends the confirmation, its done event clears both, a done of another
    // task changes nothing, a step of a new task drops the old confirmation, and other events are
    // never kept.
    const std::vector<Case> cases = {
        {"nothing ran", {}, {}},
        {"the last step of the running task",
         {{"task://step", step("a", 1)}, {"task://step", step("a", 2)}},
         {{"task://step", step("a", 2)}}},
        {"waiting for an answer",
         {{"task://step", step("a", 1)},
          {"task://step", step("a", 2, "waiting_confirm")},
          {"task://confirm", confirm("a")}},
         {{"task://step", step("a", 2, "waiting_confirm")}, {"task://confirm", confirm("a")}}},
        {"answered: the next step ends the confirmation",
         {{"task://step", step("a", 2, "waiting_confirm")},
          {"task://confirm", confirm("a")},
          {"task://step", step("a", 2)}},
         {{"task://step", step("a", 2)}}},
        {"the task ended", {{"task://step", step("a", 1)}, {"task://done", done("a")}}, {}},
        {"the late end of an earlier task leaves the running one",
         {{"task://step", step("b", 1)}, {"task://done", done("a")}},
         {{"task://step", step("b", 1)}}},
        {"a new task replaces the old one's confirmation",
         {{"task://confirm", confirm("a")}, {"task://step", step("b", 1)}},
         {{"task://step", step("b", 1)}}},
        {"other events are not kept",
         {{"schedules://changed", "[]"}, {"file://received", R"({"name":"x"})"}},
         {}},
    };
    for (const auto& c : cases) {
        auto page = std::make_shared<fakes::FakeUiDispatcher>();
        // A fresh page and memo for each case, so nothing from one case reaches the next.
        TaskEventMemo memo(page);
        for (const auto& [event, payload] : c.emitted)
            ASSERT_TRUE(memo.emit_page_event(event, payload).has_value());
        // Passing an event on does not wait for a replay: the page already has each event as it
        // was emitted.
        EXPECT_EQ(page->events(), c.emitted) << c.name << ": every event reaches the page";
        memo.replay();
        Events all = page->events();
        // Replay adds to the same page's list, so the part after the emitted events is what the
        // replay sent.
        Events replayed(all.begin() + static_cast<long>(c.emitted.size()), all.end());
        EXPECT_EQ(replayed, c.replayed) << c.name;
    }
}

// The user answered while the approved action runs for seconds: no step has come since, and a page
// loaded meanwhile must not show the answered approval as pending again. The answer is reported by
// its question's number: one reported late never takes the task's next question with it.
TEST(TaskEventMemoTest, AnAnsweredConfirmationIsNotReplayed) {
    // Events before the answer, the task and question number answered, events after it, and the
    // expected replay.
    struct AnswerCase {
        const char* name;
        Events before;
        const char* answered_task;
        std::uint64_t answered_request;
        Events after;
        Events replayed;
    };
    const std::string waiting = step("a", 2, "waiting_confirm");
    const std::string waiting_again = step("a", 3, "waiting_confirm");
    const Events asked = {{"task://step", waiting}, {"task://confirm", confirm("a")}};
    const Events asked_twice = {{"task://step", waiting},
                                {"task://confirm", confirm("a")},
                                {"task://step", step("a", 2)},
                                {"task://step", waiting_again},
                                {"task://confirm", confirm("a")}};
    // In these cases the number 1 matches the task's first confirm event and 2 its second, so an
    // answer drops only the confirmation it names and leaves the waiting step in the replay.
    const std::vector<AnswerCase> cases = {
        {"answered", asked, "a", 1, {}, {{"task://step", waiting}}},
        {"another task's answer leaves it",
         asked,
         "b",
         1,
         {},
         {{"task://step", waiting}, {"task://confirm", confirm("a")}}},
        {"a later confirmation of the task is pending again",
         asked,
         "a",
         1,
         {asked_twice.begin() + 2, asked_twice.end()},
         {{"task://step", waiting_again}, {"task://confirm", confirm("a")}}},
        {"the first answer reported after the second question leaves that one",
         asked_twice,
         "a",
         1,
         {},
         {{"task://step", waiting_again}, {"task://confirm", confirm("a")}}},
        {"the second answer", asked_twice, "a", 2, {}, {{"task://step", waiting_again}}},
    };
    for (const auto& c : cases) {
        auto page = std::make_shared<fakes::FakeUiDispatcher>();
        TaskEventMemo memo(page);
        for (const auto& [event, payload] : c.before)
            ASSERT_TRUE(memo.emit_page_event(event, payload).has_value());
        memo.confirmation_answered(c.answered_task, c.answered_request);
        for (const auto& [event, payload] : c.after)
            ASSERT_TRUE(memo.emit_page_event(event, payload).has_value());
        // Counted after every emit, so only what the replay sends is compared.
        auto sent = page->events().size();
        memo.replay();
        Events all = page->events();
        EXPECT_EQ(Events(all.begin() + static_cast<long>(sent), all.end()), c.replayed) << c.name;
    }
}

TEST(TaskEventMemoTest, ThePagesPixelDensityIsThePagesOwn) {
    auto page = std::make_shared<fakes::FakeUiDispatcher>();
    // The memo reports whatever ratio its page gives.
    page->ratio = 2;
    EXPECT_EQ(TaskEventMemo(page).device_pixel_ratio(), 2);
}

}  // namespace
}  // namespace yelt::commands

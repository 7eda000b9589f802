// Whole tasks through the command bridge and the phone's entry, against a scripted model, a fake
// desktop and scripted phones on real link sessions.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include "brain/execute_on_target.hpp"
#include "brain/step_thumbnail.hpp"
#include "brain/task_harness.hpp"
#include "commands/task_event_memo.hpp"
#include "common/base64.hpp"
#include "common/crypto.hpp"
#include "common/json_writer.hpp"
#include "platform/linux/posix_process.hpp"
#include "store/secrets.hpp"

namespace yelt::brain::test {
namespace {

using link::MsgKind;

// A model reply with a thought and an action object.
std::string act(std::string_view action, std::string_view thought = "t") {
    // Builds a model reply by pasting both arguments in without escaping, so the action must
    // already be JSON object text and the thought must hold no quotes. For example,
    // act(R"({"kind":"click"})") gives {"thought":"t","action":{"kind":"click"}}.
    return fmt::format(R"({{"thought":"{}","action":{}}})", thought, action);
}
// The success flag is written as a bare true or false literal. The summary is pasted in unescaped,
// so a summary with a quote or a backslash would make the reply invalid JSON.
std::string done_reply(std::string_view summary, bool success = true) {
    return act(fmt::format(R"({{"kind":"done","success":{},"summary":"{}"}})",
                           success ? "true" : "false", summary));
}

std::string str(const json::Value& v, std::string_view key) {
    const auto* found = v.find(key);
    return found && found->as_string() ? *found->as_string() : std::string("<none>");
}

// Three scripted replies (click, type, done) make three steps. The done reply counts as a step of
// its own, which is why steps_used and the history's step count are 3, not 2.
TEST(TaskRun, DesktopTaskReportsEveryStepAndRecordsItsEnd) {
    TaskHarness h;
    h.script({act(R"({"kind":"click","x":100,"y":50})", "focus the editor"),
              act(R"({"kind":"type","text":"hello\n"})"), done_reply("typed it")});
    // The spaces around the instruction are deliberate: the history entry keeps the instruction
    // exactly as given, spaces included.
    auto id = h.start("  type hello  ");
    ASSERT_TRUE(id) << id.error();
    auto done = h.wait_done(*id);
    // No action in this script produces a file, so artifacts is an empty array. The key order of
    // the done payload is part of what is checked.
    EXPECT_EQ(h.events("task://done").back().payload,
              R"({"task_id":")" + *id +
                  R"(","success":true,"summary":"typed it","steps_used":3,"artifacts":[]})");
    EXPECT_TRUE(h.events("task://error").empty());
    // The screen buffers, kept from step to step, are let go once the task ends.
    EXPECT_EQ(h.fake->capture.releases(), 1);

    // Each step as observed, in the twelve keys' order, with the card's thumbnail of the
    // screenshot that the model was shown.
    auto shot = h.fake->observer.capture_primary_monitor();
    // The expected thumbnail is rebuilt from a second capture of the fake. The comparison
    // therefore holds only while the fake's capture gives the same image on every call.
    ASSERT_TRUE(shot);
    auto steps = h.events("task://step");
    ASSERT_EQ(steps.size(), 3u);
    // max_steps is 0 because start was called without a budget. gate is null because a click needs
    // no confirmation. error is null because the click succeeded.
    EXPECT_EQ(steps[0].payload,
              R"({"task_id":")" + *id +
                  R"(","step":1,"max_steps":0,"phase":"acting","thought":"focus the editor",)"
                  R"("action":{"kind":"click","x":100,"y":50},"action_kind":"click",)"
                  R"("screenshot_b64":")" +
                  make_card_thumbnail(shot->b64, 1).value().b64 +
                  R"(","foreground":"Editor","ok":true,"error":null,"gate":null})");
    EXPECT_EQ(str(steps[1].value, "action_kind"), "type");
    EXPECT_EQ(str(steps[2].value, "action_kind"), "done");
    // One model request is made per step. The first request carries the full screenshot's base64,
    // not only the card's thumbnail.
    ASSERT_EQ(h.model.request_count(), 3u);
    EXPECT_NE(h.model.requests()[0].body.find(shot->b64), std::string::npos);

    // The fake input records each action as text: the click at (100, 50) is logged only as "click
    // left", and the typed text keeps its trailing newline.
    const auto& input = h.fake->input.log.events;
    EXPECT_NE(std::find(input.begin(), input.end(), "click left"), input.end());
    EXPECT_NE(std::find(input.begin(), input.end(), "type hello\n"), input.end());

    // A task started from the page and run on the desktop has no target device and no origin id,
    // and its origin is shown as "This desktop".
    auto entries = h.history_entries();
    ASSERT_EQ(entries.size(), 1u);
    const auto& e = entries[0];
    EXPECT_EQ(e.id, *id);
    EXPECT_EQ(e.instruction, "  type hello  ");
    EXPECT_EQ(e.target, "desktop");
    EXPECT_EQ(e.target_device, std::nullopt);
    EXPECT_EQ(e.origin, "This desktop");
    EXPECT_EQ(e.origin_id, std::nullopt);
    EXPECT_EQ(e.status, "done");
    EXPECT_EQ(e.summary, "typed it");
    EXPECT_EQ(e.steps, 3u);
    // The start time is never later than the end time.
    EXPECT_LE(e.at, e.ended);
}

// A single task slot: a second start is refused while one runs, and cancelling frees the slot
// again.
TEST(TaskRun, OneTaskAtATimeAndCancelEndsIt) {
    TaskHarness h;
    // Tab, newline and the no-break space all count as blank, so an instruction of only these is
    // empty.
    EXPECT_EQ(h.start(" \t\n\u00a0"), std::unexpected(std::string(kInstructionEmpty)));
    // cancel_task answers with the JSON text "false" when no task is running.
    EXPECT_EQ(h.call("cancel_task", "{}"), "false");

    // A held response keeps the task parked inside its first model call, so it is surely running
    // when the next start is tried.
    test_support::ScriptedResponse thinking;
    thinking.hold = true;  // the model never answers
    h.model.push(thinking);
    auto id = h.start("wait for me");
    ASSERT_TRUE(id) << id.error();
    // Waiting for the request to arrive makes sure the task has claimed the slot before the second
    // start is tried.
    ASSERT_TRUE(
        test_support::FakeModelServer::wait_until([&] { return h.model.request_count() == 1; }));
    EXPECT_EQ(h.start("another"), std::unexpected(std::string(kTaskAlreadyRunning)));
    // An empty instruction still gets the empty error while another task runs, so emptiness is
    // checked before the busy slot.
    EXPECT_EQ(h.start(""), std::unexpected(std::string(kInstructionEmpty)));

    // cancel_task answers "true" when a running task exists to cancel.
    EXPECT_EQ(h.call("cancel_task", "{}"), "true");
    auto done = h.wait_done(*id);
    EXPECT_EQ(str(done, "summary"), "aborted: cancelled by user");
    auto errors = h.events("task://error");
    ASSERT_EQ(errors.size(), 1u);
    // A cancel also raises one error event, with message first and task_id second.
    EXPECT_EQ(errors[0].payload,
              R"({"message":"aborted: cancelled by user","task_id":")" + *id + "\"}");
    // A second cancel answers "false" because the task has already ended.
    EXPECT_EQ(h.call("cancel_task", "{}"), "false");
    ASSERT_EQ(h.history_entries().size(), 1u);
    // The step that was cut off while waiting for the model still counts, so the cancelled task
    // records 1 step.
    EXPECT_EQ(h.history_entries()[0].status, "cancelled");
    EXPECT_EQ(h.history_entries()[0].steps, 1u);

    // The slot is free again.
    h.script({done_reply("ok")});
    // After the cancel, a new task starts and runs to its own done reply.
    auto next = h.start("next one");
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(str(h.wait_done(*next), "summary"), "ok");
}

// Runs once per kind of answer, each time with a fresh harness, so confirm events and process logs
// never carry over between rounds.
TEST(TaskRun, ConfirmClassActionsWaitForTheUserUnlessOnAutopilot) {
    enum class Answer { Approve, Deny, Autopilot };
    for (Answer answer : {Answer::Approve, Answer::Deny, Answer::Autopilot}) {
        // The trace shows the enum's number: 0 for approve, 1 for deny, 2 for autopilot.
        SCOPED_TRACE(static_cast<int>(answer));
        TaskHarness h;
        // Autopilot is switched on only in the third round.
        h.set_autopilot(answer == Answer::Autopilot);
        h.script({act(R"({"kind":"shell_confirmed","cmd":"echo hi"})"), done_reply("ran")});
        auto id = h.start("say hi");
        ASSERT_TRUE(id) << id.error();
        // Without autopilot the task stops before running the shell command and waits for an
        // answer from the page.
        if (answer != Answer::Autopilot) {
            ASSERT_TRUE(h.wait_for_event("task://confirm"));
            // The confirm event's action object has its keys in alphabetical order (cmd before
            // kind), not in the order the model wrote them.
            EXPECT_EQ(
                h.events("task://confirm")[0].payload,
                R"({"task_id":")" + *id +
                    R"(","reason":"shell_command","description":"Run shell command on this )"
                    R"(PC: `echo hi`?","action":{"cmd":"echo hi","kind":"shell_confirmed"}})");
            // While the task waits, the latest step event has phase waiting_confirm and a null ok,
            // because the action has not run yet.
            auto waiting = h.events("task://step").back();
            EXPECT_EQ(str(waiting.value, "phase"), "waiting_confirm");
            EXPECT_TRUE(waiting.value.find("ok")->is_null());
            // An answer naming an unknown task id is refused outright.
            EXPECT_EQ(h.call("respond_confirm", R"({"taskId":"nope","approved":true})"),
                      std::unexpected(std::string("no running task with id nope")));
            std::string args = R"({"taskId":")" + *id + R"(","approved":)" +
                               (answer == Answer::Approve ? "true" : "false") + "}";
            // An accepted answer returns the JSON text "null".
            EXPECT_EQ(h.call("respond_confirm", args), "null");
            // Answering the same question twice is refused, because the first answer already
            // cleared the pending confirmation.
            EXPECT_EQ(h.call("respond_confirm", args),
                      std::unexpected(std::string("no confirmation is pending for this task")));
            // Only the answer that reached the task is reported, with its question's number (the
            // page's memo forgets that question).
            EXPECT_EQ(h.answered(), (std::vector<std::pair<std::string, std::uint64_t>>{{*id, 1}}));
        }
        // Both approved and autopilot runs end with the done reply; a denied run ends right after
        // the denial.
        auto done = h.wait_done(*id);
        auto last = h.events("task://step").back().value;
        // On denial, the last step records gate "denied" and error "user denied". The command is
        // never run, and the history marks the task failed.
        if (answer == Answer::Deny) {
            EXPECT_EQ(str(done, "summary"),
                      "aborted: user denied confirmation for 'shell_command'");
            EXPECT_EQ(str(last, "gate"), "denied");
            EXPECT_EQ(str(last, "error"), "user denied");
            EXPECT_TRUE(h.fake->processes.commands.empty());
            EXPECT_EQ(h.history_entries()[0].status, "failed");
        } else {
            // The shell command runs exactly once.
            EXPECT_EQ(str(done, "summary"), "ran");
            EXPECT_EQ(h.fake->processes.commands, std::vector<std::string>{"echo hi"});
            // The last step is the done reply, so the shell step is the one just before it. Its
            // gate is "confirmed" when approved and "auto" on autopilot.
            auto executed = h.events("task://step");
            EXPECT_EQ(str(executed[executed.size() - 2].value, "gate"),
                      answer == Answer::Approve ? "confirmed" : "auto");
            // On autopilot no confirm event is raised at all.
            EXPECT_EQ(h.events("task://confirm").empty(), answer == Answer::Autopilot);
        }
    }
}

// A task that needs the API key says why it cannot have it: out of reach in a credential store
// that is absent, locked or not answering, as the pairing card says of the device key; missing
// only when there is none.
TEST(TaskRun, ATaskWithoutItsKeyNamesTheStoreThatKeepsIt) {
    using Mode = fakes::FakeSecretStore::Mode;
    // key_removed stores an empty key after a real one, so the round runs with no key configured
    // while the store mode still varies.
    struct Case {
        const char* name;
        Mode mode;
        bool key_removed;
        std::string summary;
    };
    // Each store failure has its own message only while a key is stored. Once the key is removed,
    // even an absent store reports the missing key rather than the store.
    const std::vector<Case> cases = {
        {"no credential store", Mode::Absent, false,
         "the API key cannot be read: the credential store is unreachable"},
        {"a locked keyring", Mode::Locked, false,
         "the API key cannot be read: the keyring is locked; unlock it, then try again"},
        {"a store that does not answer", Mode::Failing, false,
         "the API key cannot be read: the credential store is locked or not answering"},
        {"no key, the store out of reach", Mode::Absent, true,
         "no API key configured — set one in Settings"},
        {"no key", Mode::Working, true, "no API key configured — set one in Settings"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TaskHarness h;
        // The provider is set before storing the key.
        store::lock_store(*h.store)->provider.provider = "openai_compat";
        store::set_provider_api_key(*h.store, "sk-kept");
        // Setting the key to the empty string removes it.
        if (c.key_removed) store::set_provider_api_key(*h.store, "");
        // The store's mode is set only after the key is saved, so saving always ran against a
        // working store.
        h.secrets->set_mode(c.mode);
        auto id = h.start("say hi");
        // Start still succeeds; the missing key surfaces only as the done summary and the history
        // summary.
        ASSERT_TRUE(id) << id.error();
        EXPECT_EQ(str(h.wait_done(*id), "summary"), c.summary);
        ASSERT_EQ(h.history_entries().size(), 1u);
        EXPECT_EQ(h.history_entries()[0].summary, c.summary);
        // No model request is ever made without a readable key.
        EXPECT_EQ(h.model.request_count(), 0u);
    }
}

// The number an answer reports is the task's own count of its questions; the page's memo counts
// the "task://confirm" events instead, and forgets the answered one only when the two agree. The
// events the page saw, given to a memo with each answer where it came, leave no answered question
// pending, for a task's first question as for a later one, and in the task after it.
TEST(TaskRun, AnAnswersNumberIsTheCountOfTheTasksConfirmEvents) {
    // Two tasks in one harness: the first asks one question, the second three. The second task's
    // questions are numbered 1 to 3 again, not 2 to 4.
    TaskHarness h;
    using Events = std::vector<std::pair<std::string, std::string>>;
    // One recorded answer: the page's event count just before the answer, the task it went to, and
    // the question number the task reported for it.
    struct Answer {
        std::size_t events_before = 0;  // the page's events when the answer was given
        std::string task_id;
        std::uint64_t number = 0;
    };
    std::vector<Answer> answers;
    // Each command is a confirm-class shell action and raises one question.
    const std::vector<std::vector<std::string>> tasks = {{"echo a"},
                                                         {"echo b1", "echo b2", "echo b3"}};
    for (const auto& commands : tasks) {
        std::vector<std::string> replies;
        for (const auto& cmd : commands)
            replies.push_back(act(fmt::format(R"({{"kind":"shell_confirmed","cmd":"{}"}})", cmd)));
        replies.push_back(done_reply("ran"));
        h.script(replies);
        auto id = h.start("run them");
        ASSERT_TRUE(id) << id.error();
        for (std::size_t asked = 1; asked <= commands.size(); ++asked) {
            // Confirm events pile up across both tasks, so the wait is for the overall count of
            // answers given so far plus one.
            ASSERT_TRUE(h.wait_for_event("task://confirm", answers.size() + 1));
            // Counting only this task's confirm events gives the number its new question should
            // carry.
            std::uint64_t of_this_task = 0;
            for (const auto& e : h.events("task://confirm"))
                if (str(e.value, "task_id") == *id) ++of_this_task;
            ASSERT_EQ(of_this_task, asked);
            // The page's events are read before answering, so the memo replay below can place the
            // answer at the same point in the stream.
            const std::size_t seen = h.page->events().size();
            ASSERT_EQ(h.call("respond_confirm", R"({"taskId":")" + *id + R"(","approved":true})"),
                      "null");
            ASSERT_EQ(h.answered().size(), answers.size() + 1);
            // The number reported with the answer is the task's own count of its questions.
            EXPECT_EQ(h.answered().back(), (std::pair<std::string, std::uint64_t>{*id, asked}));
            answers.push_back({seen, *id, h.answered().back().second});
        }
        EXPECT_EQ(str(h.wait_done(*id), "summary"), "ran");
    }

    // A fresh memo receives the page's events in their original order, with each answer given at
    // the point where it came.
    const Events seen = h.page->events();
    auto page = std::make_shared<fakes::FakeUiDispatcher>();
    commands::TaskEventMemo memo(page);
    std::size_t fed = 0;
    for (const auto& answer : answers) {
        // Feed the events the page had seen up to this answer, so the memo sees exactly the
        // questions that were shown when it was answered.
        for (; fed < answer.events_before; ++fed)
            ASSERT_TRUE(memo.emit_page_event(seen[fed].first, seen[fed].second).has_value());
        // The answer is given before the replay below.
        memo.confirmation_answered(answer.task_id, answer.number);
        const std::size_t before = page->events().size();
        // Only events that this replay adds are checked. A confirm event among them means an
        // answered question was shown again. For example, the first task's question is its first
        // confirm event, so number 1 matches and it is forgotten.
        memo.replay();
        const Events all = page->events();
        for (auto it = all.begin() + static_cast<long>(before); it != all.end(); ++it)
            EXPECT_NE(it->first, "task://confirm")
                << "question " << answer.number << " of " << answer.task_id << " shown again";
    }
}

// Each guard ends the task as failed, and no model request is made beyond the scripted replies.
TEST(TaskRun, GuardsEndTasksThatMakeNoProgress) {
    struct Case {
        const char* name;
        std::vector<std::string> replies;
        std::optional<std::uint32_t> budget;
        std::string summary;
        std::uint64_t steps;
    };
    // The same click repeated three times trips the loop guard on the third step.
    const std::string same = act(R"({"kind":"click","x":10,"y":10})");
    // budget: two different clicks under a budget of 2 stop after step 2, with no third request.
    // garbage: prose and then an action-less object; the second invalid reply ends the task with 1
    // step counted. The summaries are compared as prefixes because the garbage summary continues
    // with the reason text.
    const Case cases[] = {
        {"loop",
         {same, same, same},
         std::nullopt,
         "aborted: loop detected \u2014 action click repeated 3x on 'Editor'",
         3},
        {"budget",
         {act(R"({"kind":"click","x":1,"y":1})"), act(R"({"kind":"click","x":2,"y":2})")},
         2,
         "aborted: step budget of 2 exhausted without completing the task",
         2},
        {"garbage",
         {"I would rather not.", "{\"kind\":\"fly\"}"},
         std::nullopt,
         "model_error: model failed to produce a valid action twice \u2014 ",
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TaskHarness h;
        h.script(c.replies);
        // The budget is passed only in the budget case; the other cases run with no budget.
        auto id = h.start("make progress", "desktop", c.budget);
        ASSERT_TRUE(id) << id.error();
        auto done = h.wait_done(*id);
        // Printing the actual summary makes a prefix mismatch readable.
        EXPECT_TRUE(str(done, "summary").starts_with(c.summary)) << str(done, "summary");
        EXPECT_EQ(done.find("steps_used")->as_u64(), std::optional<std::uint64_t>(c.steps));
        EXPECT_EQ(h.history_entries()[0].status, "failed");
        EXPECT_EQ(h.model.request_count(), c.replies.size());
        // The loop guard reports its reason on the last step event.
        if (std::string_view(c.name) == "loop") {
            EXPECT_EQ(str(h.events("task://step").back().value, "error"), "loop detected");
        }
        if (std::string_view(c.name) == "garbage") {
            // The retry shows the model why its first reply was refused.
            EXPECT_TRUE(h.events("task://step").empty());
            // The second request quotes the rejected first reply after the INVALID note, and the
            // first request has no such note.
            EXPECT_NE(h.model.requests()[1].body.find(
                          "Your previous reply was INVALID: no valid action object in reply: "
                          "I would rather not."),
                      std::string::npos);
            EXPECT_EQ(h.model.requests()[0].body.find("INVALID"), std::string::npos);
        }
    }
}

// A screenshot action in a page-started task saves a JPEG under Downloads/YELT in the harness
// directory.
TEST(TaskRun, AScreenshotOfATaskStartedHereIsSavedForTheUser) {
    TaskHarness h;
    h.script({act(R"({"kind":"take_screenshot"})"), done_reply("shot")});
    auto id = h.start("take a screenshot");
    ASSERT_TRUE(id) << id.error();
    auto done = h.wait_done(*id);
    // The done payload lists one image artifact.
    const auto* artifacts = done.find("artifacts")->as_array();
    ASSERT_EQ(artifacts->size(), 1u);
    const auto& a = (*artifacts)[0];
    EXPECT_EQ(str(a, "kind"), "image");
    EXPECT_EQ(str(a, "mime"), "image/jpeg");
    const std::filesystem::path path = str(a, "path");
    EXPECT_EQ(path.parent_path(), h.dir() / "Downloads" / "YELT");
    // The artifact's size field matches the saved file's size on disk.
    EXPECT_EQ(std::filesystem::file_size(path), a.find("size")->as_u64());
    // The history keeps only the artifact's name.
    EXPECT_EQ(h.history_entries()[0].artifacts, std::vector<std::string>{str(a, "name")});
    // The model is told where the step's file went.
    EXPECT_NE(h.model.requests()[1].body.find("[artifact: " + str(a, "name") + "]"),
              std::string::npos);
}

// A real process runner stands in for the shell, with the fake desktop's other parts, so a real
// child process has to be stopped.
TEST(TaskRun, TheShellCommandOfACancelledTaskIsStopped) {
    auto parts = std::make_shared<FakeDesktop>();
    auto shell = std::make_shared<platform_linux::PosixProcessRunner>();
    // The ports are built from the fake's and the runner's members.
    desktop_io::DesktopPorts ports{parts->observer, parts->input, *shell, parts->clipboard,
                                   parts->opener};
    // owner keeps the fake desktop and the runner alive for as long as the task desktop holds it.
    auto owner = std::make_shared<std::pair<std::shared_ptr<FakeDesktop>,
                                            std::shared_ptr<platform_linux::PosixProcessRunner>>>(
        parts, shell);
    TaskHarness h(std::make_shared<TaskDesktop>(TaskDesktop{ports, parts->folders, owner}));
    // Autopilot lets the shell command run without a confirmation.
    h.set_autopilot(true);
    const auto started = h.dir() / "started";
    // The touched file proves the command has started; the 300-second sleep keeps it running until
    // the cancel.
    h.script({act(fmt::format(R"({{"kind":"shell_confirmed","cmd":"touch {}; sleep 300"}})",
                              started.string()))});
    auto id = h.start("wait a long time");
    ASSERT_TRUE(id) << id.error();
    // Up to 30 seconds are allowed for the child to start.
    ASSERT_TRUE(test_support::FakeModelServer::wait_until(
        [&] { return std::filesystem::exists(started); }, 30s));
    EXPECT_EQ(h.call("cancel_task", "{}"), "true");
    EXPECT_EQ(str(h.wait_done(*id), "summary"), "aborted: cancelled by user");
    // The cancelled command's step reports "shell failed: cancelled".
    EXPECT_EQ(str(h.events("task://step").back().value, "error"), "shell failed: cancelled");
}

// HangingOpener blocks inside open_app until released.
TEST(TaskRun, ATaskIsCancelledWhateverItsDesktopActionDoes) {
    auto opener = std::make_shared<HangingOpener>();
    TaskHarness h(desktop_with_opener(opener));
    h.script({act(R"({"kind":"open_app","query":"editor"})")});
    auto id = h.start("open the editor");
    ASSERT_TRUE(id) << id.error();
    // The wait makes sure the action is inside the opener before the cancel, so the cancel has to
    // abandon a call that is blocked.
    ASSERT_TRUE(opener->wait_entered());

    const auto cancelled_at = std::chrono::steady_clock::now();
    EXPECT_EQ(h.call("cancel_task", "{}"), "true");
    EXPECT_EQ(str(h.wait_done(*id), "summary"), "aborted: cancelled by user");
    // The task ends within a second even though the opener is still blocked.
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 1s);
    ASSERT_EQ(h.history_entries().size(), 1u);
    EXPECT_EQ(h.history_entries()[0].status, "cancelled");

    // The slot is free for the next task while the abandoned action still hangs.
    h.script({done_reply("ok")});
    // The next task runs to completion while the abandoned open_app call still hangs.
    auto next = h.start("next one");
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(str(h.wait_done(*next), "summary"), "ok");
    // Releasing the opener lets the hung call return.
    opener->release();
}

// A small JPEG screenshot as a phone would send it.
json::Value phone_observation(const FakeDesktop& desktop) {
    // The const_cast is needed because capturing goes through the fake's observer, which is taken
    // from a const reference. The observation reports "Launcher" in the foreground.
    auto shot = const_cast<FakeDesktop&>(desktop).observer.capture_primary_monitor();
    return json::Object{{"app_state", json::Object{{"foreground", "Launcher"}}},
                        {"screenshot", desktop_io::screenshot_to_value(*shot)}};
}

// The phone that started the task is also its target, so steps, actions and the result all go to
// it over the link.
TEST(TaskRun, APhoneTaskRunsOnThePhoneThatStartedIt) {
    TaskHarness h;
    ScriptedPhone::Script script;
    script.observation = phone_observation(*h.fake);
    ScriptedPhone phone(h.link, h.executor(), "phone-1", script);
    h.script({act(R"({"kind":"tap","x":5,"y":6})"), done_reply("tapped")});
    // The request names phone-1 both as the target and as the origin.
    auto id = h.begin(TaskRequest{"tap it", "phone-1", std::nullopt, false, "phone-1"});
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(str(h.wait_done(*id), "summary"), "tapped");
    // The done event on the page can come before the result frame reaches the phone, so the test
    // waits for the result frame too.
    ASSERT_TRUE(phone.wait_for(MsgKind::TaskResult));

    std::vector<MsgKind> kinds;
    // Every frame comes from this desktop's own id and carries the task id.
    for (const auto& f : phone.frames()) {
        EXPECT_EQ(f.from, kOwnId);
        EXPECT_EQ(f.task_id, *id);
        kinds.push_back(f.type);
    }
    // The home key first, whose follow-up observation serves step 1; nothing to ask for then.
    EXPECT_EQ(kinds, (std::vector<MsgKind>{MsgKind::Action, MsgKind::Action, MsgKind::TaskStep,
                                           MsgKind::TaskStep, MsgKind::TaskResult}));
    // The kinds come in this order: the home key, the tap, two steps and the result. No
    // observation request is sent, because the follow-up observations were readable.
    auto frames = phone.frames();
    EXPECT_EQ(json::to_string(frames[0].payload), R"({"key":"home","kind":"key"})");
    EXPECT_EQ(json::to_string(frames[1].payload), R"({"kind":"tap","x":5,"y":6})");
    const auto& step = frames[2].payload;
    EXPECT_EQ(str(step, "phase"), "acting");
    const auto* thumb = step.find("screenshot_thumb");
    ASSERT_NE(thumb, nullptr);
    // The phone's step carries a 270 by 169 thumbnail.
    EXPECT_EQ(thumb->find("w")->as_u64(), 270u);
    EXPECT_EQ(thumb->find("h")->as_u64(), 169u);
    // The result sent to the phone has a null transcript_ref, 2 steps and no artifacts.
    EXPECT_EQ(json::to_string(frames[4].payload),
              R"({"artifacts":[],"steps_used":2,"success":true,"summary":"tapped",)"
              R"("transcript_ref":null})");
    // The page sees the steps too, with the card's thumbnail.
    EXPECT_EQ(h.events("task://step").size(), 2u);

    // The history names the phone by its id, because it has no paired name.
    auto e = h.history_entries().at(0);
    EXPECT_EQ(e.target, "phone");
    EXPECT_EQ(e.target_device, "phone-1");  // not paired: the id stands for the name
    EXPECT_EQ(e.target_device_id, "phone-1");
    EXPECT_EQ(e.origin, "phone-1");
    EXPECT_EQ(e.origin_id, "phone-1");
}

// The phone's follow-up observation cannot be read, so the task asks for one explicitly.
TEST(TaskRun, APhoneTargetIsObservedOnRequestWhenItsFollowUpDoesNotRead) {
    TaskHarness h;
    ScriptedPhone::Script script;
    // With readable_follow_up off, the phone's follow-ups cannot be read.
    script.readable_follow_up = false;
    ScriptedPhone phone(h.link, h.executor(), "phone-1", script);
    h.script({done_reply("nothing to do")});
    // Asked for on the page: no origin, the one connected phone is used.
    auto id = h.start("look at the phone", "phone");
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(str(h.wait_done(*id), "summary"), "nothing to do");
    std::vector<MsgKind> kinds;
    for (const auto& f : phone.frames())
        kinds.push_back(f.type);
    // After the home key, the task asks explicitly for the tree, the screenshot and the app state.
    EXPECT_EQ(kinds, (std::vector<MsgKind>{MsgKind::Action, MsgKind::ObservationRequest}));
    EXPECT_EQ(json::to_string(phone.frames()[1].payload),
              R"({"want":["a11y_tree","screenshot","app_state"]})");
    // The first step's foreground comes from the requested observation.
    EXPECT_EQ(str(h.events("task://step").at(0).value, "foreground"), "Launcher");
    // A page-started phone task has no target_device in its history.
    EXPECT_EQ(h.history_entries().at(0).target_device, std::nullopt);
    EXPECT_EQ(h.history_entries().at(0).origin, "This desktop");

    // A second harness with no phone connected at all.
    TaskHarness none;
    none.script({done_reply("x")});
    // Start still succeeds with no phone; the failure arrives in the done summary.
    auto alone = none.start("no phone anywhere", "phone");
    ASSERT_TRUE(alone);
    EXPECT_EQ(str(none.wait_done(*alone), "summary"),
              "no phone is connected \u2014 pair and connect a device first");
    // A named device that is not connected gets its own message.
    auto named = none.start("that phone", "phone-9");
    ASSERT_TRUE(named);
    EXPECT_EQ(str(none.wait_done(*named), "summary"),
              "that device isn't connected \u2014 reconnect it and try again");
    // Neither failed task reaches the model.
    EXPECT_EQ(none.model.request_count(), 0u);
}

// A phone step that ends without its replies takes its reply waiters with it, however it ends
// (cancelled, or an action result it cannot read): a late answer finds nobody waiting.
TEST(TaskRun, APhoneStepThatEndsEarlyLeavesNoReplyWaitersBehind) {
    // One round cancels the task; the other sends an action result the task cannot read.
    for (const bool cancelled : {true, false}) {
        TaskHarness h;
        ScriptedPhone::Script script;
        // The phone does not answer actions, so the step stays waiting on its replies.
        script.answers_actions = false;
        ScriptedPhone phone(h.link, h.executor(), "phone-1", script);
        auto id = h.begin(TaskRequest{"tap it", "phone-1", std::nullopt, false, "phone-1"});
        ASSERT_TRUE(id) << id.error();
        // The first action frame is the home key.
        ASSERT_TRUE(phone.wait_for(MsgKind::Action));  // the home key
        if (cancelled) {
            EXPECT_EQ(h.call("cancel_task", "{}"), "true");
            EXPECT_EQ(str(h.wait_done(*id), "summary"), "aborted: cancelled by user");
        } else {
            // The unreadable payload still reaches the step's waiter, which then ends the step.
            EXPECT_EQ(phone.send(MsgKind::ActionResult, json::Value("not a result"), *id),
                      link::Dispatched::Waiter);
            // The step ends on the payload it cannot read; the task ends later, with no model.
            (void)h.wait_done(*id);
        }
        // After the step has ended, a late action result finds no waiter, and neither does a late
        // observation.
        EXPECT_NE(phone.send(MsgKind::ActionResult, json::Object{{"ok", true}}, *id),
                  link::Dispatched::Waiter)
            << cancelled;
        EXPECT_NE(phone.send(MsgKind::Observation, phone_observation(*h.fake), *id),
                  link::Dispatched::Waiter)
            << cancelled;
    }
}

// The reply is read on the blocking pool, raced against the task's cancellation, and stops once
// the task is cancelled: a huge reply that is slow to read does not hold a cancelled task.
TEST(TaskRun, CancellingATaskWhileItsReplyIsReadEndsItWithinASecond) {
    TaskHarness h;
    std::string reply;
    for (std::size_t i = 0; i < 260'000; ++i)
        reply += "{/*";
    reply += "*/";
    reply.append(260'000, '}');
    // The reply is scripted twice in case the task retries after the first one.
    h.script({reply, reply});
    auto id = h.start("read this");
    ASSERT_TRUE(id) << id.error();
    ASSERT_TRUE(
        test_support::FakeModelServer::wait_until([&] { return h.model.request_count() == 1; }));
    // Timing starts only after the request is in flight, so the limit measures how quickly the
    // read stops.
    const auto cancelled_at = std::chrono::steady_clock::now();
    EXPECT_EQ(h.call("cancel_task", "{}"), "true");
    EXPECT_EQ(str(h.wait_done(*id), "summary"), "aborted: cancelled by user");
    // The cancelled task ends within one second despite the slow read.
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, std::chrono::seconds(1));
}

// A desktop task started by a phone sends its confirmation to that phone, and its shared file goes
// to the phone in chunks.
TEST(TaskRun, ADesktopTaskStartedByAPhoneAsksItAndSendsItTheFiles) {
    for (bool approve : {true, false}) {
        SCOPED_TRACE(approve);
        TaskHarness h;
        ScriptedPhone::Script script;
        script.approve = approve;
        ScriptedPhone phone(h.link, h.executor(), "phone-2", script);
        const auto shared = h.dir() / "report.bin";
        // 100,000 bytes following the i*31 % 251 pattern, so that a chunk swapped, lost or
        // duplicated would change the result.
        std::string bytes(100'000, '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<char>(i * 31 % 251);
        std::ofstream(shared, std::ios::binary) << bytes;
        const auto written = h.dir() / "note.txt";
        // write_file needs a confirmation; share_file then offers the report to the phone.
        h.script({act(fmt::format(R"({{"kind":"write_file","path":"{}","content":"x"}})",
                                  written.string())),
                  act(fmt::format(R"({{"kind":"share_file","path":"{}"}})", shared.string())),
                  done_reply("shared")});
        // The origin is phone-2 while the task runs on the desktop.
        auto id =
            h.begin(TaskRequest{"share the report", "desktop", std::nullopt, false, "phone-2"});
        ASSERT_TRUE(id) << id.error();
        auto done = h.wait_done(*id);
        ASSERT_TRUE(phone.wait_for(MsgKind::TaskResult));
        auto confirm = phone.frames_of(MsgKind::ConfirmRequest);
        ASSERT_EQ(confirm.size(), 1u);
        // The phone's confirm request carries a description and a reason, with its keys in
        // alphabetical order.
        EXPECT_EQ(json::to_string(confirm[0].payload),
                  R"({"description":"Write to a file on this PC: )" + written.string() +
                      R"(?","reason":"write_file"})");
        // The confirmation goes only to the phone; the page gets no confirm event.
        EXPECT_TRUE(h.events("task://confirm").empty());  // asked on the phone, not the page
        if (!approve) {
            // A denial stops the task before the write, so the file is never created and nothing
            // is shared.
            EXPECT_EQ(str(done, "summary"), "aborted: user denied confirmation for 'write_file'");
            EXPECT_FALSE(std::filesystem::exists(written));
            continue;
        }
        EXPECT_EQ(str(done, "summary"), "shared");
        EXPECT_TRUE(std::filesystem::exists(written));

        auto offer = phone.frames_of(MsgKind::FileOffer);
        ASSERT_EQ(offer.size(), 1u);
        // The offer carries a transfer id, the SHA-256 of the bytes and the size.
        const auto transfer = str(offer[0].payload, "transfer_id");
        EXPECT_EQ(str(offer[0].payload, "sha256"), crypto::sha256_hex(std::string_view(bytes)));
        EXPECT_EQ(offer[0].payload.find("size")->as_u64(), 100'000u);
        std::string received;
        std::vector<std::size_t> sizes;
        std::uint64_t seq = 0;
        // Chunks are numbered from 0 in order, and each one carries base64 data that is decoded
        // and appended.
        for (const auto& chunk : phone.frames_of(MsgKind::FileChunk)) {
            EXPECT_EQ(str(chunk.payload, "transfer_id"), transfer);
            EXPECT_EQ(chunk.payload.find("seq")->as_u64(), seq++);
            auto part = base64::decode(str(chunk.payload, "b64"));
            ASSERT_TRUE(part);
            sizes.push_back(part->size());
            received.append(part->begin(), part->end());
        }
        // The chunks hold at most 49,152 bytes each: 49,152 + 49,152 + 1,696 = 100,000.
        EXPECT_EQ(sizes, (std::vector<std::size_t>{49'152, 49'152, 1'696}));
        EXPECT_EQ(received, bytes);
        // One completion frame is expected, marked ok with the same transfer id.
        ASSERT_EQ(phone.frames_of(MsgKind::FileComplete).size(), 1u);
        EXPECT_EQ(json::to_string(phone.frames_of(MsgKind::FileComplete)[0].payload),
                  R"({"ok":true,"transfer_id":")" + transfer + "\"}");

        // Every step reaches the phone with a thumbnail of this PC's screen.
        auto steps = phone.frames_of(MsgKind::TaskStep);
        // Four steps reach the phone, each with a thumbnail of this PC's screen.
        ASSERT_EQ(steps.size(), 4u);  // waiting, write, share, done
        EXPECT_EQ(str(steps[0].payload, "phase"), "waiting_confirm");
        for (const auto& s : steps)
            EXPECT_NE(s.payload.find("screenshot_thumb"), nullptr);
        auto result = phone.frames_of(MsgKind::TaskResult)[0].payload;
        // The result's artifact is the shared file with its transfer id, typed
        // application/octet-stream.
        EXPECT_EQ(json::to_string(*result.find("artifacts")),
                  R"([{"kind":"file","mime":"application/octet-stream","name":"report.bin",)"
                  R"("size":100000,"transfer_id":")" +
                      transfer + R"("}])");
    }
}

// A file over the size limit is refused before any offer is sent to the phone.
TEST(TaskRun, AFileTooLargeForAPhoneIsRefusedWithoutReadingIt) {
    TaskHarness h;
    ScriptedPhone phone(h.link, h.executor(), "phone-3", {});
    const auto huge = h.dir() / "huge.bin";
    { std::ofstream(huge).close(); }
    // Truncating to 512 MiB + 1 = 536,870,913 bytes makes a file one byte over the
    // 536,870,912-byte limit without writing its data.
    ASSERT_EQ(::truncate(huge.c_str(), 512ll * 1024 * 1024 + 1), 0);
    h.script({act(fmt::format(R"({{"kind":"share_file","path":"{}"}})", huge.string())),
              done_reply("tried")});
    auto id = h.begin(TaskRequest{"send it", "desktop", std::nullopt, false, "phone-3"});
    ASSERT_TRUE(id) << id.error();
    auto done = h.wait_done(*id);
    // The task still finishes with the done reply, and it has no artifacts.
    EXPECT_EQ(str(done, "summary"), "tried");
    EXPECT_EQ(json::to_string(*done.find("artifacts")), "[]");
    EXPECT_TRUE(phone.frames_of(MsgKind::FileOffer).empty());
    // The model is told in its next request that the share failed and why.
    EXPECT_NE(h.model.requests()[1].body.find(
                  "[artifact failed: share_file: file too large (limit 536870912 bytes)]"),
              std::string::npos);
}

// step_result_text renders "ok" or "failed: " and an error, then any data, then the note. When the
// data is longer than 2,500 bytes it is cut and "…(truncated)" is added.
TEST(StepResultText, ResultsDataAndNotes) {
    using desktop_io::ActionResult;
    // 2,498 bytes plus the two quotes come to exactly 2,500, so the data is kept whole.
    const std::string exact(2500 - 2, 'a');  // with its quotes: 2,500 bytes
    // 2,501 bytes: the cut keeps the opening quote and all 2,499 letters, drops the closing quote,
    // and adds the marker.
    const std::string over(2500 - 1, 'a');   // 2,501 bytes
    // The quote is at index 0, the letters fill indices 1 to 2,498, and the euro sign's three
    // bytes fill 2,499 to 2,501. The cut keeps the whole character rather than splitting it.
    const std::string split(2500 - 2, 'b');  // the quote-opened text's byte 2,499 starts "€"
    struct Case {
        ActionResult result;
        std::string note;
        std::string text;
    };
    // A failure with no error text still gets "failed: " with its trailing space. Data comes
    // before the note, which is pasted in with its own leading space.
    const Case cases[] = {
        {{true, std::nullopt, std::nullopt}, "", "ok"},
        {{false, "boom", std::nullopt}, "", "failed: boom"},
        {{false, std::nullopt, std::nullopt}, "", "failed: "},
        {{false, "no", json::Object{{"a", 1}}},
         " [artifact: x.png]",
         R"(failed: no data={"a":1} [artifact: x.png])"},
        {{true, std::nullopt, json::Value(exact)}, "", "ok data=\"" + exact + "\""},
        {{true, std::nullopt, json::Value(over)}, "", "ok data=\"" + over + "\u2026(truncated)"},
        {{true, std::nullopt, json::Value(split + "\u20ac")},
         "",
         "ok data=\"" + split + "\u20ac\u2026(truncated)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(step_result_text(c.result, c.note), c.text);
}

}  // namespace
}  // namespace yelt::brain::test

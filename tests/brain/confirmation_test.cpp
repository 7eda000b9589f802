#include "brain/confirmation.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "common/json_reader.hpp"
#include "desktop_io/action.hpp"
#include "support/run_async.hpp"

namespace yelt::brain {
namespace {

namespace dio = desktop_io;
using namespace std::chrono_literals;

// Records each page event in order, under a lock, because the wait may emit from a runtime thread
// rather than the test's thread.
class RecordingUi : public platform::UiDispatcher {
  public:
    std::expected<void, std::string> emit_page_event(std::string_view event,
                                                     std::string payload_json) override {
        std::lock_guard lock(mutex);
        events.emplace_back(std::string(event), std::move(payload_json));
        return {};
    }
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> events;
};

struct Fixture {
    std::shared_ptr<RecordingUi> ui = std::make_shared<RecordingUi>();
    TaskContext context{ui, nullptr, nullptr, nullptr, nullptr};
    std::shared_ptr<RunningTask> task = std::make_shared<RunningTask>("task-1");
    // The reason and description here appear word for word in the expected event payload below.
    SafetyGate gate{"shell_command", "Run shell command on this PC: `ls`?"};
    json::Value action = dio::action_to_value(dio::ShellConfirmed{"ls"});
};

// Answers from another thread as soon as the sender is in the slot.
std::jthread answer_when_pending(std::shared_ptr<RunningTask> task, std::optional<bool> answer) {
    // Yields in a loop until take() returns a request, so the answer comes only after the waiter
    // has stored its sender. If nothing arrives, the jthread's destructor requests stop and joins.
    return std::jthread([task, answer](std::stop_token stop) {
        while (!stop.stop_requested()) {
            if (auto request = task->pending_confirm.take()) {
                // With no answer, the sender is destroyed along with the request, and the waiter
                // reports "confirmation channel closed".
                if (answer) (void)request->sender.send(*answer);
                return;  // no answer: the sender is dropped
            }
            std::this_thread::yield();
        }
    });
}

TEST(DesktopConfirm, ApprovalDenialAndClosedChannel) {
    const std::vector<std::pair<std::optional<bool>, std::expected<bool, std::string>>> cases = {
        {true, true},
        {false, false},
        {std::nullopt, std::unexpected(std::string("confirmation channel closed"))},
    };
    for (const auto& [answer, expected] : cases) {
        Fixture f;
        auto answering = answer_when_pending(f.task, answer);
        auto outcome = test_support::run_async(
            wait_for_desktop_confirm(f.context, f.task, f.gate, f.action, 60s));
        EXPECT_EQ(outcome, expected);
        // Exactly one event is expected, whether the outcome is approval, denial or a closed
        // channel.
        ASSERT_EQ(f.ui->events.size(), 1u);
        EXPECT_EQ(f.ui->events[0].first, "task://confirm");
        EXPECT_EQ(f.ui->events[0].second, R"({"task_id":"task-1","reason":"shell_command",)"
                                          R"("description":"Run shell command on this PC: `ls`?",)"
                                          R"("action":{"cmd":"ls","kind":"shell_confirmed"}})");
    }
}

TEST(DesktopConfirm, TimesOutAndEmptiesTheSlot) {
    Fixture f;
    auto outcome = test_support::run_async(
        wait_for_desktop_confirm(f.context, f.task, f.gate, f.action, 50ms));
    EXPECT_EQ(outcome, std::unexpected(std::string("aborted: confirmation timed out")));
    // After a timeout the slot is already empty, so no stale sender is left for a later answer.
    EXPECT_FALSE(f.task->pending_confirm.take());
}

TEST(DesktopConfirm, EndsAtOnceWhenCancelled) {
    Fixture f;
    std::jthread canceller([task = f.task](std::stop_token stop) {
        while (!stop.stop_requested()) {
            // Cancel once the loop is waiting (its sender is in the slot).
            if (auto request = task->pending_confirm.take()) {
                // The sender is put back in the slot, so the wait ends through cancellation and
                // not a closed channel. The one-hour timeout leaves cancelling as the only way
                // out.
                task->pending_confirm.store(std::move(request->sender));
                task->cancel.cancel();
                return;
            }
            std::this_thread::yield();
        }
    });
    auto outcome = test_support::run_async(
        wait_for_desktop_confirm(f.context, f.task, f.gate, f.action, 3600s));
    EXPECT_EQ(outcome, std::unexpected(std::string("aborted: cancelled by user")));
}

TEST(ConfirmTexts, PhonePayloadAndAnswers) {
    SafetyGate gate{"open_url", "Open a URL in the browser: u?"};
    EXPECT_EQ(confirm_request_payload(gate),
              json::Value(json::Object{{"description", "Open a URL in the browser: u?"},
                                       {"reason", "open_url"}}));
    EXPECT_TRUE(phone_approved(*json::parse(R"({"approved":true})")));
    // Only a JSON boolean true approves. A string, false, a missing key and null all deny.
    EXPECT_FALSE(phone_approved(*json::parse(R"({"approved":"yes"})")));
    EXPECT_FALSE(phone_approved(*json::parse(R"({"approved":false})")));
    EXPECT_FALSE(phone_approved(*json::parse(R"({})")));
    EXPECT_FALSE(phone_approved(*json::parse(R"(null)")));
    EXPECT_EQ(denied_confirmation_text("shell_command"),
              "aborted: user denied confirmation for 'shell_command'");
    EXPECT_EQ(blocked_action_text("no"), "aborted: blocked action \u2014 no");
}

}  // namespace
}  // namespace yelt::brain

// Approvals in the real window, with the program composed as app_main composes it and a fake
// Ollama server on 127.0.0.1 as its model. The user approves a shell command that then runs for
// seconds, and the page is loaded afresh meanwhile: the reloaded page shows the task running but
// does not ask for the answered approval again. The task's next approval is still pending when the
// user presses Stop: its card takes no answer from then on, and the stopped turn counts the steps
// that the task's history entry holds. The screenshots stay in the build folder for a person to
// look at.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "app/composed_app.hpp"
#include "app/data_folder.hpp"
#include "app/test_program.hpp"
#include "app/window_shots.hpp"
#include "store/history_log.hpp"
#include "support/fake_model_server.hpp"
#include "support/temp_dir.hpp"

namespace yelt::app {
namespace {

using namespace std::chrono_literals;
using test::click_at;
using test::Geometry;
using test::geometry;
using test::kDeadline;
using test::middle_of;
using test::page_until;
using test::page_value;
using test::run_composed;
using test::run_ok;
using test::shell_output;
using test::shoot;
using test::wait_for_window;
using test::write_settings;
using test_support::FakeModelServer;
using test_support::RecordedRequest;
using test_support::ScriptedResponse;

constexpr std::string_view kInstruction = "Tidy the downloads folder";
// Long enough for the page to load again while it runs, and found by its odd length.
constexpr std::string_view kSlowCommand = "sleep 12.75";

// Whether the slow command runs (the bracket keeps the look-up's own shell from matching).
bool slow_command_runs() {
    return !shell_output("pgrep -f 'slee[p] 12.75'").empty();
}

bool is_agent_step(const RecordedRequest& request) {
    return request.target == "/api/chat" &&
           request.body.find(std::string(kInstruction)) != std::string::npos;
}

// The approval cards as "outcome/live buttons", e.g. "none/2" for one waiting for its answer.
constexpr const char* kCards =
    "return [...document.querySelectorAll('.approval-card')].map((c) => "
    "(c.querySelector('.approval-outcome')?.textContent ?? 'none') + '/' + "
    "[...c.querySelectorAll('button')].filter((b) => !b.disabled).length).join(',');";
constexpr const char* kLabel =
    "return [...document.querySelectorAll('.turn .steps-label')].at(-1)?.textContent ?? null;";

// A script that is true when the script `body` returns `text`.
std::string returns(const char* body, const std::string& text) {
    return std::string("return (() => { ") + body + " })() === '" + text + "';";
}

class WindowApprovalTest : public test_support::TempDirTest {};

TEST_F(WindowApprovalTest, AnAnsweredApprovalStaysAnsweredAfterAReloadAndStopEndsTheNextOne) {
    FakeModelServer server;
    // Step 1 asks to run the slow command, step 2 another one; then the model holds its answer.
    std::atomic<int> asked{0};
    server.set_handler([&](const RecordedRequest& request) {
        if (!is_agent_step(request))
            return ScriptedResponse::json(404, R"({"error":"unexpected"})");
        int n = asked.fetch_add(1) + 1;
        if (n == 1)
            return ScriptedResponse::ollama_reply(R"({"kind":"shell_confirmed","cmd":")" +
                                                  std::string(kSlowCommand) + R"("})");
        if (n == 2)
            return ScriptedResponse::ollama_reply(
                R"({"kind":"shell_confirmed","cmd":"echo second"})");
        ScriptedResponse held;
        held.hold = true;
        return held;
    });
    auto data = resolve_data_folder();
    ASSERT_TRUE(data.has_value());
    write_settings(*data, server.base_url());
    if (HasFatalFailure()) return;

    auto ran = run_composed([&](platform::GtkShell& shell) {
        ASSERT_TRUE(test::wait_for_page(shell));
        auto id = wait_for_window();
        ASSERT_FALSE(id.empty());
        const Geometry g = geometry(id);

        ASSERT_EQ(page_value(shell, "const p = document.getElementById('prompt'); p.value = '" +
                                        std::string(kInstruction) +
                                        "'; p.dispatchEvent(new KeyboardEvent('keydown', {key: "
                                        "'Enter', bubbles: true})); return 1;"),
                  "1");
        ASSERT_TRUE(page_until(shell, returns(kCards, "none/2")));
        // Approved: the command runs for seconds, during which no step comes.
        ASSERT_EQ(page_value(shell,
                             "document.querySelector('.approval-card .btn-primary')"
                             ".click(); return 1;"),
                  "1");
        auto deadline = std::chrono::steady_clock::now() + kDeadline;
        while (std::chrono::steady_clock::now() < deadline && !slow_command_runs())
            std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(slow_command_runs()) << "the approved command did not start";

        // The page is loaded afresh while the command runs.
        ASSERT_EQ(page_value(shell,
                             "window.__before_reload = true; setTimeout(() => "
                             "location.reload(), 0); return 1;"),
                  "1");
        ASSERT_TRUE(page_until(shell,
                               "return window.__before_reload === undefined && "
                               "document.readyState === 'complete' && "
                               "document.getElementById('send-btn').classList.contains('is-"
                               "stop');"))
            << "the reloaded page does not show the running task";
        // The task's last step (the one that waited for the answer) came again, and a
        // confirmation would have come right after it.
        std::this_thread::sleep_for(1s);
        EXPECT_EQ(page_value(shell, kCards).value_or("no answer"), "\"\"")
            << "the answered approval is asked again";
        // Still within the command's run: no later step has made the memo forget anything.
        EXPECT_EQ(page_value(shell, kLabel).value_or("no answer"), "\"Working…\"");
        EXPECT_TRUE(slow_command_runs()) << "the page took longer to load than the command ran";
        shoot(g, "approval-after-reload");

        // The next approval, then Stop.
        ASSERT_TRUE(page_until(shell, returns(kCards, "none/2")));
        shoot(g, "approval-pending");
        ASSERT_TRUE(click_at(middle_of(shell, g, "send-btn")));
        ASSERT_TRUE(page_until(shell, returns(kLabel, "Stopped · 2 steps")))
            << page_value(shell, kLabel).value_or("?");
        EXPECT_EQ(page_value(shell, kCards).value_or("no answer"), "\"Expired/0\"");
        // Moved off the stop button, so that the picture shows no hover.
        (void)run_ok("xdotool mousemove --sync " + std::to_string(g.x + 40) + " " +
                     std::to_string(g.y + g.height / 2));
        std::this_thread::sleep_for(500ms);
        shoot(g, "approval-after-stop");

        store::HistoryLog history(*data / store::kHistoryFileName);
        std::vector<store::HistoryEntry> entries;
        deadline = std::chrono::steady_clock::now() + kDeadline;
        while (std::chrono::steady_clock::now() < deadline && entries.empty()) {
            entries = store::list_history(history, 10);
            std::this_thread::sleep_for(50ms);
        }
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].instruction, kInstruction);
        EXPECT_NE(entries[0].status, "done");
        EXPECT_EQ(entries[0].steps, 2u) << "the turn said 2 steps";
    });
    EXPECT_TRUE(ran.has_value()) << ran.error();
    EXPECT_EQ(asked.load(), 2);
}

}  // namespace
}  // namespace yelt::app

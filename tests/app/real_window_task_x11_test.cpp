// A task typed into the real window: the program runs as a user starts it, its model is a fake
// Ollama server on 127.0.0.1, and the keyboard is xdotool's. The task must reach the model with
// the typed instruction, run its steps on this X server's desktop and end in the history. The
// window must draw every frame cleanly, with a compositing window manager and without one: once
// the task has replaced the welcome screen, a forced full repaint (a resize by a few pixels and
// back) changes no pixel, so nothing of an earlier frame stayed on screen. The window before and
// after the task, and in its middle (the step cards with their thumbnails), is kept for a person
// to look at.

#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "app/data_folder.hpp"
#include "app/test_program.hpp"
#include "app/window_shots.hpp"
#include "store/history_log.hpp"
#include "store/store_data.hpp"
#include "support/fake_model_server.hpp"
#include "support/temp_dir.hpp"

namespace yelt::app {
namespace {

using namespace std::chrono_literals;
using test::composited;
using test::differing_pixels;
using test::Geometry;
using test::geometry;
using test::kDeadline;
using test::Program;
using test::region;
using test::rerun_without_compositor;
using test::run_ok;
using test::shoot_when_still;
using test::type_task;
using test::wait_for_window;
using test::write_settings;
using test_support::FakeModelServer;
using test_support::RecordedRequest;
using test_support::ScriptedResponse;

constexpr std::string_view kInstruction = "Check that the desktop is idle";
constexpr std::string_view kSummary = "The desktop is idle";
// A long task, as a user's may be: its turn must still end as one collapsed line. Without a
// compositor a short one shows the frames as well.
constexpr int kLongTask = 200;
constexpr int kShortTask = 2;

bool is_agent_step(const RecordedRequest& request) {
    return request.target == "/api/chat" &&
           request.body.find(std::string(kInstruction)) != std::string::npos;
}

class RealWindowTaskTest : public test_support::TempDirTest {
  protected:
    // Runs one task of `steps` steps through the window and checks its frames; the screenshots
    // are saved as `<shots>-before.png`, `<shots>-middle.png` (halfway through the task) and
    // `<shots>.png` in the build folder.
    void run_task(const std::string& shots, int steps);
};

TEST_F(RealWindowTaskTest, ATaskTypedIntoTheWindowRunsItsStepsAndEndsInCleanFrames) {
    ASSERT_TRUE(composited());
    run_task("pelora-real-window-task", kLongTask);
}

TEST_F(RealWindowTaskTest, WithoutACompositorTheWindowDrawsCleanFramesToo) {
    if (std::getenv("YELT_TEST_INSIDE_NO_COMPOSITOR")) {
        ASSERT_FALSE(composited());
        run_task("pelora-real-window-task-no-compositor", kShortTask);
        return;
    }
    // A server of its own whose window manager does not composite.
    int status = -1;
    auto out = rerun_without_compositor(
        "RealWindowTaskTest.WithoutACompositorTheWindowDrawsCleanFramesToo", &status);
    EXPECT_EQ(status, 0) << out;
}

void RealWindowTaskTest::run_task(const std::string& shots, int steps) {
    FakeModelServer server;
    // The agent waits a few milliseconds at each step (never the same wait three times in a row,
    // which would be a loop), then reports the task done.
    std::atomic<int> steps_asked{0};
    server.set_handler([&steps_asked, steps](const RecordedRequest& request) {
        if (!is_agent_step(request))
            return ScriptedResponse::json(404, R"({"error":"unexpected"})");
        int n = steps_asked.fetch_add(1) + 1;
        if (n < steps)
            return ScriptedResponse::ollama_reply(R"({"kind":"wait","ms":)" +
                                                  std::to_string(10 + n % 3) + "}");
        return ScriptedResponse::ollama_reply(R"({"kind":"done","success":true,"summary":")" +
                                              std::string(kSummary) + R"("})");
    });

    auto data = resolve_data_folder();
    ASSERT_TRUE(data.has_value());
    write_settings(*data, server.base_url());
    if (HasFatalFailure()) return;

    Program program(temp_.path() / "stderr");
    ASSERT_TRUE(program.spawned());
    auto id = wait_for_window();
    ASSERT_FALSE(id.empty()) << test_support::read_file(temp_.path() / "stderr");

    auto g = geometry(id);
    ASSERT_GT(g.height, 200);
    // The transcript: the window above the composer and its blinking caret.
    const int transcript = g.height - 160;
    const std::string dir = std::string(YELT_BINARY_DIR) + "/";
    const std::string before = dir + shots + "-before.png";
    const std::string after = dir + shots + ".png";
    const std::string repainted = dir + shots + "-repainted.png";
    const std::string middle = dir + shots + "-middle.png";
    ASSERT_TRUE(shoot_when_still(g, transcript, before));
    store::HistoryLog history(*data / store::kHistoryFileName);
    std::vector<store::HistoryEntry> entries;
    (void)type_task(g, std::string(kInstruction), [&] { return steps_asked.load() > 0; });
    if (steps_asked.load() == 0) {
        for (const auto& entry : std::filesystem::directory_iterator(*data / "logs"))
            ADD_FAILURE() << test_support::read_file(entry.path());
        ADD_FAILURE() << test_support::read_file(temp_.path() / "stderr");
    }
    ASSERT_GT(steps_asked.load(), 0) << "the typed task never reached the model";

    // The task's steps ran and its end was recorded; halfway, the window shows the step cards.
    bool middle_shot = false;
    auto deadline = std::chrono::steady_clock::now() + 10 * kDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!middle_shot && steps_asked.load() >= steps / 2) {
            middle_shot = true;
            EXPECT_TRUE(run_ok("timeout 20 import -window root -crop " + region(g) + " +repage '" +
                               middle + "'"));
        }
        entries = store::list_history(history, 10);
        if (!entries.empty()) break;
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].instruction, kInstruction);
    EXPECT_EQ(entries[0].target, "desktop");
    EXPECT_EQ(entries[0].status, "done");
    EXPECT_EQ(entries[0].summary, kSummary);
    EXPECT_EQ(entries[0].steps, static_cast<std::uint32_t>(steps));
    EXPECT_EQ(steps_asked.load(), steps);
    // Only the agent's steps reached the model: with no phone connected nothing asked for routing.
    for (const auto& request : server.requests())
        EXPECT_TRUE(is_agent_step(request)) << request.target << " " << request.body.substr(0, 300);

    // The finished turn with its steps and answer; the page draws it after the history line, so
    // the transcript must stop changing first.
    ASSERT_TRUE(shoot_when_still(g, transcript, after));
    EXPECT_GT(differing_pixels(before, after, g, transcript), 5000)
        << "the welcome screen was not replaced";

    // A forced full repaint draws the current page from scratch: a window that kept pixels of an
    // earlier frame (the welcome heading under the turn, one label over another) changes now.
    ASSERT_TRUE(run_ok("xdotool windowsize " + id + " " + std::to_string(g.width + 7) + " " +
                       std::to_string(g.height + 5)));
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(run_ok("xdotool windowsize " + id + " " + std::to_string(g.width) + " " +
                       std::to_string(g.height)));
    auto resized_back = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < resized_back) {
        auto now = geometry(id);
        if (now.width == g.width && now.height == g.height) break;
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(shoot_when_still(g, transcript, repainted));
    EXPECT_LE(differing_pixels(after, repainted, g, transcript), 20)
        << "pixels of earlier frames stayed on screen: compare " << after << " with " << repainted;
}

}  // namespace
}  // namespace yelt::app

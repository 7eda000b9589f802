// A task typed into the real window: the program runs as a user starts it, its model is a fake
// Ollama server on 127.0.0.1, and the keyboard is xdotool's. The task must reach the model with
// the typed instruction, run its steps on this X server's desktop and end in the history; the
// screen at the end is kept for a person to look at.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "app/data_folder.hpp"
#include "app/test_program.hpp"
#include "store/history_log.hpp"
#include "store/store_data.hpp"
#include "support/fake_model_server.hpp"
#include "support/temp_dir.hpp"

namespace yelt::app {
namespace {

using namespace std::chrono_literals;
using test::kDeadline;
using test::Program;
using test::shell_output;
using test::wait_for_window;
using test_support::FakeModelServer;
using test_support::RecordedRequest;
using test_support::ScriptedResponse;

constexpr std::string_view kInstruction = "Check that the desktop is idle";
constexpr std::string_view kSummary = "The desktop is idle";

struct Geometry {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

Geometry geometry(const std::string& id) {
    Geometry g;
    auto out = shell_output("xdotool getwindowgeometry --shell " + id);
    std::sscanf(out.c_str(), "WINDOW=%*d\nX=%d\nY=%d\nWIDTH=%d\nHEIGHT=%d", &g.x, &g.y, &g.width,
                &g.height);
    return g;
}

bool run_ok(const std::string& command) {
    int status = -1;
    (void)shell_output(command + " 2>&1", &status);
    return status == 0;
}

// The settings a user would have saved: Ollama at the fake server, one device, nothing paired.
void write_settings(const std::filesystem::path& data, const std::string& base_url) {
    ASSERT_TRUE(create_private_folder(data).has_value());
    store::StoreData settings;
    settings.device_id = "6f1c2d3e-4a5b-4c6d-8e7f-901a2b3c4d5e";
    settings.device_name = "test-desktop";
    settings.provider.provider = "ollama";
    settings.provider.ollama_base_url = base_url;
    std::FILE* f = std::fopen((data / "yelt-store.json").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(store::store_data_to_json(settings).c_str(), f);
    std::fclose(f);
}

bool is_agent_step(const RecordedRequest& request) {
    return request.target == "/api/chat" &&
           request.body.find(std::string(kInstruction)) != std::string::npos;
}

class RealWindowTaskTest : public test_support::TempDirTest {};

TEST_F(RealWindowTaskTest, ATaskTypedIntoTheWindowRunsItsStepsAndEndsInTheHistory) {
    FakeModelServer server;
    // The agent waits once, then reports the task done.
    std::atomic<int> steps_asked{0};
    server.set_handler([&steps_asked](const RecordedRequest& request) {
        if (!is_agent_step(request))
            return ScriptedResponse::json(404, R"({"error":"unexpected"})");
        if (steps_asked.fetch_add(1) == 0)
            return ScriptedResponse::ollama_reply(R"({"kind":"wait","ms":10})");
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

    // Click into the composer at the foot of the window and type until the task starts: the page
    // may still be loading when the window first shows. Each try replaces what an earlier one
    // left in the box; a try while the task runs only edits the box.
    auto g = geometry(id);
    ASSERT_GT(g.height, 200);
    const std::string click = "xdotool mousemove --sync " + std::to_string(g.x + g.width / 2) +
                              " " + std::to_string(g.y + g.height - 75) + " click 1";
    const std::string type = "xdotool key ctrl+a BackSpace && xdotool type --delay 20 '" +
                             std::string(kInstruction) + "' && xdotool key Return";
    store::HistoryLog history(*data / store::kHistoryFileName);
    std::vector<store::HistoryEntry> entries;
    auto deadline = std::chrono::steady_clock::now() + 2 * kDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
        ASSERT_TRUE(run_ok(click));
        ASSERT_TRUE(run_ok(type));
        // A typed text that reached the page starts the task: the model is asked soon.
        auto typed_deadline = std::chrono::steady_clock::now() + 15s;
        while (steps_asked.load() == 0 && std::chrono::steady_clock::now() < typed_deadline)
            std::this_thread::sleep_for(50ms);
        if (steps_asked.load() > 0) break;
    }
    if (steps_asked.load() == 0) {
        for (const auto& entry : std::filesystem::directory_iterator(*data / "logs"))
            ADD_FAILURE() << test_support::read_file(entry.path());
        ADD_FAILURE() << test_support::read_file(temp_.path() / "stderr");
    }
    ASSERT_GT(steps_asked.load(), 0) << "the typed task never reached the model";

    // The task's two steps ran and its end was recorded.
    deadline = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
        entries = store::list_history(history, 10);
        if (!entries.empty()) break;
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].instruction, kInstruction);
    EXPECT_EQ(entries[0].target, "desktop");
    EXPECT_EQ(entries[0].status, "done");
    EXPECT_EQ(entries[0].summary, kSummary);
    EXPECT_EQ(entries[0].steps, 2u);
    EXPECT_EQ(steps_asked.load(), 2);
    // Only the agent's steps reached the model: with no phone connected nothing asked for routing.
    for (const auto& request : server.requests())
        EXPECT_TRUE(is_agent_step(request)) << request.target << " " << request.body.substr(0, 300);

    // The finished turn with its steps and answer, for a person to look at; the page draws it
    // after the history line, so wait for the transcript (above the composer and its blinking
    // caret) to stop changing first.
    const std::string shot = std::string(YELT_BINARY_DIR) + "/pelora-real-window-task.png";
    const std::string transcript = std::to_string(g.width) + "x" + std::to_string(g.height - 160) +
                                   "+" + std::to_string(g.x) + "+" + std::to_string(g.y);
    std::string last;
    deadline = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
        auto now =
            shell_output("timeout 10 import -window root -crop " + transcript + " rgb:- | md5sum");
        if (!now.empty() && now == last) break;
        last = now;
        std::this_thread::sleep_for(300ms);
    }
    EXPECT_TRUE(run_ok("timeout 10 import -window root '" + shot + "'"));
}

}  // namespace
}  // namespace yelt::app

// A long session in the real window: ten tasks typed one after the other, each with a few steps of
// screenshots of this X server's desktop. Their turns end collapsed, each a "Worked" line with its
// answer, and a collapsed turn holds no step card, image or image data in the page; opened again,
// it shows every card with its thumbnail, and closed, it lets them go again. The window after the
// ten tasks and with one turn open is kept for a person to look at, on the default screen and on
// a 1366 x 768 one.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "app/composed_app.hpp"
#include "app/data_folder.hpp"
#include "app/test_program.hpp"
#include "app/window_shots.hpp"
#include "support/fake_model_server.hpp"
#include "support/temp_dir.hpp"

namespace yelt::app {
namespace {

using namespace std::chrono_literals;
using test::geometry;
using test::kDeadline;
using test::page_value;
using test::run_composed;
using test::shoot_when_still;
using test::wait_for_page;
using test::wait_for_window;
using test::write_settings;
using test_support::FakeModelServer;
using test_support::RecordedRequest;
using test_support::ScriptedResponse;

constexpr int kTasks = 10;
constexpr int kSteps = 4;
constexpr const char* kInside = "YELT_TEST_INSIDE_LAPTOP_SCREEN";

// Polls a page expression until it gives `wanted`; the last value it gave.
std::string wait_page(platform::GtkShell& shell, const std::string& expression,
                      const std::string& wanted) {
    std::string last;
    auto deadline = std::chrono::steady_clock::now() + 2 * kDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
        auto value = page_value(shell, "return " + expression + ";");
        last = value ? *value : "error: " + value.error();
        if (last == wanted) break;
        std::this_thread::sleep_for(100ms);
    }
    return last;
}

// What the collapsed turns hold: step cards, images, and whether any image data is in the page.
constexpr const char* kHeld =
    "[document.querySelectorAll('.step-card').length,"
    " document.querySelectorAll('#messages img').length,"
    " document.getElementById('messages').outerHTML.includes('base64')]";

void run_session(const std::string& suffix) {
    FakeModelServer server;
    std::atomic<int> asked{0};
    server.set_handler([&asked](const RecordedRequest& request) {
        if (request.target != "/api/chat")
            return ScriptedResponse::json(404, R"({"error":"unexpected"})");
        int n = asked.fetch_add(1) + 1;
        if (n % kSteps != 0)
            return ScriptedResponse::ollama_reply(R"({"kind":"wait","ms":)" +
                                                  std::to_string(10 + n % 3) + "}");
        return ScriptedResponse::ollama_reply(R"({"kind":"done","success":true,"summary":"Task )" +
                                              std::to_string(n / kSteps) +
                                              R"( done: the desktop is idle"})");
    });
    auto data = resolve_data_folder();
    ASSERT_TRUE(data.has_value());
    write_settings(*data, server.base_url());
    if (testing::Test::HasFatalFailure()) return;

    auto ran = run_composed([&](platform::GtkShell& shell) {
        ASSERT_TRUE(wait_for_page(shell));
        auto id = wait_for_window();
        ASSERT_FALSE(id.empty());
        for (int task = 1; task <= kTasks; ++task) {
            ASSERT_EQ(page_value(shell,
                                 "const box = document.getElementById('prompt');"
                                 "box.value = 'Look at the desktop, round " +
                                     std::to_string(task) +
                                     "'; document.getElementById('send-btn').click();"
                                     "return 1;"),
                      "1");
            ASSERT_EQ(wait_page(shell, "document.querySelectorAll('.steps.done').length",
                                std::to_string(task)),
                      std::to_string(task));
        }
        ASSERT_EQ(asked.load(), kTasks * kSteps);
        EXPECT_EQ(wait_page(shell, "document.querySelectorAll('.steps[open]').length", "0"), "0");
        EXPECT_EQ(wait_page(shell, kHeld, "[0,0,false]"), "[0,0,false]");
        EXPECT_EQ(wait_page(shell,
                            "[...document.querySelectorAll('.steps-label')].every((l) => "
                            "l.textContent === 'Worked · 4 steps')",
                            "true"),
                  "true");

        auto g = geometry(id);
        const int transcript = g.height - 160;
        const std::string dir = std::string(YELT_BINARY_DIR) + "/";
        EXPECT_TRUE(shoot_when_still(g, transcript, dir + "pelora-ten-tasks" + suffix + ".png"));

        // The eighth turn opened: its four cards with their thumbnails, decoded.
        ASSERT_EQ(page_value(shell,
                             "const s = document.querySelectorAll('.steps-summary')[7];"
                             "s.click(); s.scrollIntoView({block: 'start'}); return 1;"),
                  "1");
        EXPECT_EQ(wait_page(shell,
                            "[...document.querySelectorAll('.step-card img.thumb')].filter((i) => "
                            "i.complete && i.naturalWidth > 0).length",
                            std::to_string(kSteps)),
                  std::to_string(kSteps));
        EXPECT_EQ(wait_page(shell,
                            "[...document.querySelectorAll('.step-card .step-num')]"
                            ".map((n) => n.textContent.split('/')[0])",
                            R"(["STEP 1","STEP 2","STEP 3","STEP 4"])"),
                  R"(["STEP 1","STEP 2","STEP 3","STEP 4"])");
        EXPECT_TRUE(
            shoot_when_still(g, transcript, dir + "pelora-ten-tasks-reopened" + suffix + ".png"));

        // Closed again, it lets its cards go.
        ASSERT_EQ(
            page_value(shell, "document.querySelectorAll('.steps-summary')[7].click(); return 1;"),
            "1");
        EXPECT_EQ(wait_page(shell, kHeld, "[0,0,false]"), "[0,0,false]");
    });
    EXPECT_TRUE(ran.has_value()) << ran.error();
}

class LongSessionTest : public test_support::TempDirTest {};

TEST_F(LongSessionTest, CollapsedTurnsHoldNoImagesAndShowThemAgainWhenOpened) {
    run_session("");
}

TEST_F(LongSessionTest, OnALaptopScreenToo) {
    if (!std::getenv(kInside)) {
        int status = -1;
        auto out = test::rerun_in_session("LongSessionTest.OnALaptopScreenToo",
                                          "X11_SCREEN=1366x768x24", kInside, &status);
        EXPECT_EQ(status, 0) << out;
        return;
    }
    run_session("-1366x768");
}

}  // namespace
}  // namespace yelt::app

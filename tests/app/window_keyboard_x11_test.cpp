// The keyboard in the real window, as a user's keys reach it (xdotool on the test's X server): a
// panel opened with the pointer and closed with Escape leaves the keyboard in the task box, so
// what the user types lands there and Enter does not open the panel again; and the bubble, once
// the window has become one, opens the window again on Enter or Space. The screenshots stay in the
// build folder for a person to look at.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "app/composed_app.hpp"
#include "app/test_program.hpp"
#include "app/window_shots.hpp"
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
using test::shoot;
using test::wait_for_page;
using test::wait_for_window;

// Types `text` with the keyboard and waits until the task box holds it; clears it again.
void expect_typed_into_task_box(platform::GtkShell& shell, const std::string& text,
                                const std::string& when) {
    ASSERT_TRUE(run_ok("xdotool type --delay 30 '" + text + "'"));
    EXPECT_TRUE(
        page_until(shell, "return document.getElementById('prompt').value === '" + text + "';"))
        << when << ": the task box holds "
        << page_value(shell, "return document.getElementById('prompt').value;").value_or("?")
        << ", the focus is on "
        << page_value(shell,
                      "return document.activeElement?.id || document.activeElement?.tagName;")
               .value_or("?");
    (void)page_value(shell, "document.getElementById('prompt').value = ''; return 1;");
}

class WindowKeyboardTest : public test_support::TempDirTest {};

TEST_F(WindowKeyboardTest, AfterEscapeClosesTheSchedulerTypingLandsInTheTaskBox) {
    auto ran = run_composed([](platform::GtkShell& shell) {
        ASSERT_TRUE(wait_for_page(shell));
        auto id = wait_for_window();
        ASSERT_FALSE(id.empty());
        const Geometry g = geometry(id);
        for (const char* panel : {"sched", "hist", "menu"}) {
            SCOPED_TRACE(panel);
            const std::string button = std::string(panel) + "-btn";
            const std::string open =
                std::string(panel == std::string("menu") ? "drawer" : panel) + "-open";
            const std::string is_open = "return document.body.classList.contains('" + open + "');";
            // Opened with the pointer, as a user does: its button has the keyboard focus.
            ASSERT_TRUE(click_at(middle_of(shell, g, button)));
            ASSERT_TRUE(page_until(shell, is_open));
            ASSERT_TRUE(run_ok("xdotool mousemove --sync " + std::to_string(g.x + 40) + " " +
                               std::to_string(g.y + g.height / 2)));
            if (panel == std::string("sched")) shoot(g, "scheduler-open");
            ASSERT_TRUE(run_ok("xdotool key Escape"));
            ASSERT_TRUE(
                page_until(shell, "return !document.body.classList.contains('" + open + "');"));
            expect_typed_into_task_box(shell, "hello", "after Escape");
            // Enter in the empty task box opens nothing.
            ASSERT_TRUE(run_ok("xdotool key Return"));
            std::this_thread::sleep_for(300ms);
            EXPECT_EQ(page_value(shell, is_open).value_or("no answer"), "false");
        }
        shoot(g, "after-escape");
    });
    EXPECT_TRUE(ran.has_value()) << ran.error();
}

TEST_F(WindowKeyboardTest, EnterOrSpaceOnTheBubbleOpensTheWindow) {
    auto ran = run_composed([](platform::GtkShell& shell) {
        ASSERT_TRUE(wait_for_page(shell));
        auto id = wait_for_window();
        ASSERT_FALSE(id.empty());
        const Geometry whole = geometry(id);
        auto wait_for_width = [&](int width) {
            auto deadline = std::chrono::steady_clock::now() + kDeadline;
            while (std::chrono::steady_clock::now() < deadline) {
                if (geometry(id).width == width) return true;
                std::this_thread::sleep_for(50ms);
            }
            return false;
        };
        for (const char* key : {"Return", "space"}) {
            SCOPED_TRACE(key);
            ASSERT_TRUE(click_at(middle_of(shell, whole, "bubble-btn")));
            ASSERT_TRUE(wait_for_width(78)) << geometry(id);
            // Away from the bubble: only the key may open it.
            ASSERT_TRUE(run_ok("xdotool mousemove --sync 5 5"));
            if (key == std::string("Return")) {
                const Geometry bubble = geometry(id);
                ASSERT_TRUE(page_until(shell,
                                       "return document.activeElement?.id === 'bubble-logo' && "
                                       "document.hasFocus();"));
                shoot({bubble.x - 20, bubble.y - 20, bubble.width + 40, bubble.height + 40},
                      "bubble-focused");
            }
            ASSERT_TRUE(run_ok(std::string("xdotool key ") + key));
            ASSERT_TRUE(wait_for_width(whole.width)) << geometry(id);
            EXPECT_TRUE(
                page_until(shell, "return !document.body.classList.contains('bubble-mode');"));
            expect_typed_into_task_box(shell, "back", "after the bubble");
        }
        shoot(geometry(id), "after-bubble-key");
    });
    EXPECT_TRUE(ran.has_value()) << ran.error();
}

}  // namespace
}  // namespace yelt::app

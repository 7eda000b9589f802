// Bubble mode on the real window under xfwm4 on a 1920 x 1080 screen: the window shrinks into the
// bubble near the right edge and comes back at its remembered size, whole on the screen and
// centred on its monitor (the window manager resizes asynchronously, so centring must not depend
// on the size the window has at that moment).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "app/state/app_state.hpp"
#include "app/test_program.hpp"
#include "commands/window_commands.hpp"
#include "platform/linux/gtk_shell.hpp"
#include "support/temp_dir.hpp"
#include "ui/app_context.hpp"
#include "ui/compiled_page.hpp"

namespace yelt::app {
namespace {

using namespace std::chrono_literals;
using test::Geometry;
using test::geometry;
using test::kDeadline;
using test::shell_output;
using test::wait_for_window;

// Polls until the window has this geometry; the last one seen otherwise.
Geometry wait_for_geometry(const std::string& id, const Geometry& wanted) {
    Geometry now;
    auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
        now = geometry(id);
        if (now == wanted) break;
        std::this_thread::sleep_for(50ms);
    }
    return now;
}

class WindowBubbleTest : public test_support::TempDirTest {};

TEST_F(WindowBubbleTest, BubbleOnThenOffGivesTheWholeWindowCentredOnItsMonitor) {
    static const ui::AppContext context = *ui::app_context(ui::compiled_asset_table());
    auto shell = platform::GtkShell::create(
        context, {temp_.path() / "data/webview", temp_.path() / "cache/com.yelt.desktop"});
    ASSERT_TRUE(shell.has_value()) << shell.error();
    AppState state(std::nullopt, nullptr, nullptr, nullptr, nullptr, LogicalSize{600, 840});
    auto window = (*shell)->window_host();

    std::thread driver;
    auto ran = (*shell)->run([&] {
        driver = std::thread([&] {
            auto id = wait_for_window();
            EXPECT_FALSE(id.empty());
            if (!id.empty()) {
                EXPECT_TRUE(commands::set_bubble_mode(*window, state, true).has_value());
                // 1920 - 94 across, 0.38 of 1080 down.
                EXPECT_EQ(wait_for_geometry(id, {1826, 410, 78, 78}),
                          (Geometry{1826, 410, 78, 78}));
                EXPECT_TRUE(commands::set_bubble_mode(*window, state, false).has_value());
                const Geometry centred{(1920 - 600) / 2, (1080 - 840) / 2, 600, 840};
                EXPECT_EQ(wait_for_geometry(id, centred), centred);
                // And it stays there once the window manager is done with it.
                std::this_thread::sleep_for(500ms);
                EXPECT_EQ(geometry(id), centred);
            }
            (*shell)->quit();
        });
        return std::expected<void, std::string>{};
    });
    EXPECT_TRUE(ran.has_value());
    driver.join();
}

}  // namespace
}  // namespace yelt::app

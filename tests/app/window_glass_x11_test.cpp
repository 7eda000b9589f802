// The glass transparency control in the real window, under xfwm4's compositor: the window runs
// with WebKit's shared-memory renderer (the shell's choice where GPU buffer sharing may be
// missing), which cannot draw a translucent page, so the shell refuses the tint and the drawer's
// note gives that reason, not a missing compositor. The screenshot stays in the build folder for a
// person to look at.

#include <gtest/gtest.h>

#include <string>

#include "app/composed_app.hpp"
#include "app/test_program.hpp"
#include "app/window_shots.hpp"
#include "support/temp_dir.hpp"

namespace yelt::app {
namespace {

using test::Geometry;
using test::geometry;
using test::page_until;
using test::page_value;
using test::run_composed;
using test::run_ok;
using test::wait_for_page;
using test::wait_for_window;

class WindowGlassTest : public test_support::TempDirTest {};

TEST_F(WindowGlassTest, TheTransparencyNoteGivesTheShellsReason) {
    ASSERT_TRUE(test::composited());
    auto ran = run_composed([](platform::GtkShell& shell) {
        ASSERT_TRUE(wait_for_page(shell));
        auto id = wait_for_window();
        ASSERT_FALSE(id.empty());
        const Geometry g = geometry(id);
        ASSERT_EQ(page_value(shell, "document.getElementById('menu-btn').click(); return 1;"), "1");
        ASSERT_TRUE(page_until(shell, "return !document.getElementById('glass-note').hidden;"))
            << "the shell took the tint";
        EXPECT_EQ(page_value(shell, "return document.getElementById('glass-note').textContent;")
                      .value_or("no answer"),
                  "\"With the way this system draws the window, see-through glass would leave old "
                  "text on the screen, so the window is kept solid.\"");
        ASSERT_EQ(page_value(shell,
                             "document.getElementById('glass-note').scrollIntoView({block: "
                             "'center'}); return 1;"),
                  "1");
        EXPECT_TRUE(test::shoot_when_still(
            g, g.height, std::string(YELT_BINARY_DIR) + "/pelora-glass-note.png"));
        (void)run_ok("xdotool key Escape");
    });
    EXPECT_TRUE(ran.has_value()) << ran.error();
}

}  // namespace
}  // namespace yelt::app

// The window on a 1366 x 768 laptop screen, lower than the window's configured height: it starts,
// and comes back from the bubble, whole inside the work area with its send button on screen;
// after the bubble typing lands in the task box; the bubble itself is round, not a dark square.
// Each test runs again on an X server of that size.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "app/composed_app.hpp"
#include "app/test_program.hpp"
#include "common/json_reader.hpp"
#include "support/temp_dir.hpp"

namespace yelt::app {
namespace {

using namespace std::chrono_literals;
using test::Geometry;
using test::geometry;
using test::kDeadline;
using test::page_value;
using test::Program;
using test::run_composed;
using test::shell_output;
using test::wait_for_page;
using test::wait_for_window;

constexpr int kScreenWidth = 1366;
constexpr int kScreenHeight = 768;
constexpr const char* kInside = "YELT_TEST_INSIDE_LAPTOP_SCREEN";

// The configured 600 x 840, as high as the screen and centred across it.
const Geometry kWhole{(kScreenWidth - 600) / 2, 0, 600, kScreenHeight};
// 94 from the right edge, 0.38 of the height down.
const Geometry kBubble{kScreenWidth - 94, 291, 78, 78};

// True when run on the laptop screen; otherwise runs `test` there and checks that it passed.
bool on_laptop_screen(const std::string& test) {
    if (std::getenv(kInside)) return true;
    int status = -1;
    auto out = test::rerun_in_session(test, "X11_SCREEN=1366x768x24", kInside, &status);
    EXPECT_EQ(status, 0) << out;
    return false;
}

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

bool on_screen(const Geometry& g) {
    return g.x >= 0 && g.y >= 0 && g.x + g.width <= kScreenWidth && g.y + g.height <= kScreenHeight;
}

// The send button's box in the page and the page's own size, in CSS pixels (scale 1 here).
struct SendButton {
    Geometry box;
    int page_width = 0;
    int page_height = 0;
};
std::optional<SendButton> send_button(platform::GtkShell& shell) {
    auto got = page_value(shell,
                          "const r = document.getElementById('send-btn').getBoundingClientRect();"
                          "return [r.x, r.y, r.width, r.height, innerWidth, innerHeight]"
                          ".map(Math.round);");
    if (!got) return std::nullopt;
    auto parsed = json::parse(*got);
    if (!parsed || !parsed->as_array() || parsed->as_array()->size() != 6) return std::nullopt;
    auto at = [&](std::size_t i) {
        return static_cast<int>((*parsed->as_array())[i].as_i64().value_or(-1));
    };
    return SendButton{{at(0), at(1), at(2), at(3)}, at(4), at(5)};
}

// The button lies inside the page, and the page fills the window.
void expect_send_button_on_screen(platform::GtkShell& shell, const Geometry& window) {
    auto button = send_button(shell);
    ASSERT_TRUE(button.has_value());
    EXPECT_EQ(button->page_width, window.width);
    EXPECT_EQ(button->page_height, window.height);
    EXPECT_GT(button->box.width, 0);
    Geometry on_desktop{window.x + button->box.x, window.y + button->box.y, button->box.width,
                        button->box.height};
    EXPECT_TRUE(on_screen(on_desktop)) << on_desktop;
    EXPECT_LE(button->box.y + button->box.height, button->page_height);
}

// RGB pixels of a part of the screen.
struct Pixels {
    int width = 0;
    std::string rgb;
    [[nodiscard]] std::string at(int x, int y) const {
        auto i = static_cast<std::size_t>((y * width + x) * 3);
        return i + 3 <= rgb.size() ? rgb.substr(i, 3) : std::string();
    }
};
Pixels grab(const Geometry& area) {
    std::string crop = std::to_string(area.width) + "x" + std::to_string(area.height) + "+" +
                       std::to_string(area.x) + "+" + std::to_string(area.y);
    return {area.width, shell_output("import -window root -crop " + crop + " -depth 8 rgb:-")};
}

class LaptopScreenTest : public test_support::TempDirTest {};

TEST_F(LaptopScreenTest, TheProgramStartsWholeOnTheScreen) {
    if (!on_laptop_screen("LaptopScreenTest.TheProgramStartsWholeOnTheScreen")) return;
    Program program(temp_.path() / "stderr");
    ASSERT_TRUE(program.spawned());
    auto id = wait_for_window();
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(wait_for_geometry(id, kWhole), kWhole);
}

TEST_F(LaptopScreenTest, AfterTheBubbleTheWindowIsWholeAndTypingLandsInTheTaskBox) {
    if (!on_laptop_screen(
            "LaptopScreenTest.AfterTheBubbleTheWindowIsWholeAndTypingLandsInTheTaskBox"))
        return;
    auto ran = run_composed([](platform::GtkShell& shell) {
        (void)wait_for_page(shell);
        auto id = wait_for_window();
        ASSERT_FALSE(id.empty());
        ASSERT_EQ(wait_for_geometry(id, kWhole), kWhole);
        expect_send_button_on_screen(shell, kWhole);

        ASSERT_EQ(page_value(shell, "document.getElementById('bubble-btn').click(); return 1;"),
                  "1");
        ASSERT_EQ(wait_for_geometry(id, kBubble), kBubble);
        // Round on the opaque base: the corners show the desktop around the bubble, not the
        // page's dark base; the middle of the top edge is the bubble.
        const Geometry around{kBubble.x - 4, kBubble.y - 4, kBubble.width + 8, kBubble.height + 8};
        Pixels shot;
        auto deadline = std::chrono::steady_clock::now() + kDeadline;
        while (std::chrono::steady_clock::now() < deadline) {
            shot = grab(around);
            if (shot.at(5, 5) == shot.at(1, 1) && shot.at(4 + 39, 4 + 4) != shot.at(1, 1)) break;
            std::this_thread::sleep_for(100ms);
        }
        const std::string desktop = shot.at(1, 1);
        for (auto [x, y] : {std::pair{1, 1}, std::pair{76, 1}, std::pair{1, 76}, std::pair{76, 76}})
            EXPECT_EQ(shot.at(4 + x, 4 + y), desktop) << "corner " << x << ", " << y;
        EXPECT_NE(shot.at(4 + 39, 4 + 4), desktop);
        EXPECT_NE(shot.at(4 + 39, 4 + 39), desktop);
        std::string picture = std::string(YELT_BINARY_DIR) + "/pelora-bubble-1366x768.png";
        shell_output("import -window root -crop 120x120+" + std::to_string(kBubble.x - 21) + "+" +
                     std::to_string(kBubble.y - 21) + " '" + picture + "'");

        // Left as a user leaves it: a click on the bubble.
        shell_output("xdotool mousemove " + std::to_string(kBubble.x + 39) + " " +
                     std::to_string(kBubble.y + 39) + " click 1");
        ASSERT_EQ(wait_for_geometry(id, kWhole), kWhole);
        expect_send_button_on_screen(shell, kWhole);
        shell_output("xdotool type --delay 30 'hello'");
        deadline = std::chrono::steady_clock::now() + kDeadline;
        std::expected<std::string, std::string> typed;
        while (std::chrono::steady_clock::now() < deadline) {
            typed = page_value(shell, "return document.getElementById('prompt').value;");
            if (typed && *typed == "\"hello\"") break;
            std::this_thread::sleep_for(50ms);
        }
        EXPECT_EQ(typed, "\"hello\"");
        shell_output("import -window root '" + std::string(YELT_BINARY_DIR) +
                     "/pelora-after-bubble-1366x768.png'");
    });
    EXPECT_TRUE(ran.has_value()) << ran.error();
}

}  // namespace
}  // namespace yelt::app

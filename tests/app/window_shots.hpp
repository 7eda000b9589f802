#pragma once
// Screenshots of the real window on the test's X server, the settings a user would have saved, and
// typing a task into the window as a user does: shared by the tests that drive the program itself.

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "app/data_folder.hpp"
#include "app/test_program.hpp"
#include "store/store_data.hpp"

namespace yelt::app::test {

inline bool run_ok(const std::string& command) {
    int status = -1;
    (void)shell_output(command + " 2>&1", &status);
    return status == 0;
}

// Moves the pointer to a point of the screen and waits until it is there. `xdotool mousemove
// --sync` to where the pointer already is waits about 15 s for a motion that never comes, so a
// pointer that is there already stays.
inline bool pointer_to(int x, int y) {
    int at_x = -1;
    int at_y = -1;
    std::sscanf(shell_output("xdotool getmouselocation").c_str(), "x:%d y:%d", &at_x, &at_y);
    if (at_x == x && at_y == y) return true;
    return run_ok("xdotool mousemove --sync " + std::to_string(x) + " " + std::to_string(y));
}

// A point of the screen, clicked.
inline bool click_at(int x, int y) {
    return pointer_to(x, y) && run_ok("xdotool click 1");
}

// ImageMagick's geometry of a region: the whole window, or its top `height` pixels.
inline std::string region(const Geometry& g, int height = -1) {
    return std::to_string(g.width) + "x" + std::to_string(height < 0 ? g.height : height) + "+" +
           std::to_string(g.x) + "+" + std::to_string(g.y);
}

// The screen's pixels of a region.
inline std::string pixels_digest(const std::string& crop) {
    return shell_output("timeout 20 import -window root -crop " + crop + " rgb:- | md5sum");
}

// How many colours the region shows (a window whose page is not drawn yet shows one).
inline long colours(const std::string& crop) {
    auto out = shell_output("timeout 20 import -window root -crop " + crop +
                            " +repage png:- | identify -format %k -");
    return std::strtol(out.c_str(), nullptr, 10);
}

// The file of the screenshot called `name`, in the build folder.
inline std::string shot_file(const std::string& name) {
    return std::string(YELT_BINARY_DIR) + "/pelora-" + name + ".png";
}

// Saves the region of the screen as the screenshot called `name`.
inline void shoot(const Geometry& g, const std::string& name) {
    EXPECT_TRUE(run_ok("timeout 20 import -window root -crop " + region(g) + " +repage '" +
                       shot_file(name) + "'"));
}

// Waits until the region shows the page (more than a plain fill) with the same pixels twice in a
// row, then saves the window.
inline bool shoot_when_still(const Geometry& g, int still_height, const std::string& file) {
    std::string last;
    auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
        auto now = pixels_digest(region(g, still_height));
        if (!now.empty() && now == last && colours(region(g, still_height)) > 16) break;
        last = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
    return run_ok("timeout 20 import -window root -crop " + region(g) + " +repage '" + file + "'");
}

// How many pixels of a region (ImageMagick's WxH+X+Y, relative to the shots) differ between two
// screenshots by more than a few levels; -1 when they cannot be compared.
inline long differing_pixels_in(const std::string& a, const std::string& b,
                                const std::string& crop) {
    auto out = shell_output("compare -metric AE -fuzz 3% '" + a + "[" + crop + "]' '" + b + "[" +
                            crop + "]' null: 2>&1");
    char* end = nullptr;
    long n = std::strtol(out.c_str(), &end, 10);
    return end == out.c_str() ? -1 : n;
}

// The same for the top `height` rows of two screenshots of the window.
inline long differing_pixels(const std::string& a, const std::string& b, const Geometry& g,
                             int height) {
    return differing_pixels_in(a, b,
                               std::to_string(g.width) + "x" + std::to_string(height) + "+0+0");
}

// Whether a compositing manager owns the screen's compositing selection.
inline bool composited() {
    int screen = 0;
    xcb_connection_t* connection = xcb_connect(nullptr, &screen);
    bool owned = false;
    if (!xcb_connection_has_error(connection)) {
        std::string name = "_NET_WM_CM_S" + std::to_string(screen);
        xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
            connection,
            xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.c_str()),
            nullptr);
        if (atom) {
            xcb_get_selection_owner_reply_t* owner = xcb_get_selection_owner_reply(
                connection, xcb_get_selection_owner(connection, atom->atom), nullptr);
            owned = owner && owner->owner != XCB_NONE;
            std::free(owner);
            std::free(atom);
        }
    }
    xcb_disconnect(connection);
    return owned;
}

// The settings a user would have saved: Ollama at the fake server, one device, nothing paired.
inline void write_settings(const std::filesystem::path& data, const std::string& base_url) {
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

// Clicks into the composer at the foot of the window and types the task until `started` holds: the
// page may still be loading when the window first shows. Each try replaces what an earlier one
// left in the box; a try while the task runs only edits the box.
inline bool type_task(const Geometry& g, const std::string& instruction,
                      const std::function<bool()>& started) {
    const std::string type = "xdotool key ctrl+a BackSpace && xdotool type --delay 20 '" +
                             instruction + "' && xdotool key Return";
    auto deadline = std::chrono::steady_clock::now() + 2 * kDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!click_at(g.x + g.width / 2, g.y + g.height - 75) || !run_ok(type)) return false;
        // A typed text that reached the page starts the task: the model is asked soon.
        auto typed_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (!started() && std::chrono::steady_clock::now() < typed_deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (started()) return true;
    }
    return false;
}

}  // namespace yelt::app::test

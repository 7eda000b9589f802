// A click and a key tap as a task's action does them, beside XTest alone (the same events and one
// round trip to the server on a connection kept open), measured in one run on a virtual display.
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>

#include "desktop_io/desktop_executor.hpp"
#include "median_time.hpp"
#include "platform/linux/gio_opener.hpp"
#include "platform/linux/posix_process.hpp"
#include "platform/linux/x11_capture.hpp"
#include "platform/linux/x11_window_list.hpp"
#include "platform/linux/xclip_clipboard.hpp"
#include "platform/linux/xtest_input.hpp"

namespace {

using namespace yelt;

// The median time of one call, in milliseconds, over batches of calls.
double median_ms(const std::function<void()>& call) {
    return bench::median_seconds(call, 40) * 1e3;
}

// XTest alone: the events and one round trip, on a connection opened once.
class XTestFloor {
  public:
    XTestFloor() : c_(xcb_connect(nullptr, nullptr)) {
        root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    }
    ~XTestFloor() { xcb_disconnect(c_); }
    void click(std::int16_t x, std::int16_t y) {
        xcb_test_fake_input(c_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root_, x, y, 0);
        xcb_test_fake_input(c_, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_test_fake_input(c_, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        round_trip();
    }
    void key(std::uint8_t keycode) {
        xcb_test_fake_input(c_, XCB_KEY_PRESS, keycode, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_test_fake_input(c_, XCB_KEY_RELEASE, keycode, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        round_trip();
    }

  private:
    void round_trip() {
        std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    }
    xcb_connection_t* c_;
    xcb_window_t root_;
};

}  // namespace

int main() {
    auto capture = platform_linux::make_x11_capture();
    auto windows = platform_linux::make_x11_window_list();
    auto input = platform_linux::make_xtest_input();
    platform_linux::PosixProcessRunner processes;
    auto clipboard = platform_linux::make_xclip_clipboard();
    auto opener = platform_linux::make_gio_opener();
    desktop_io::DesktopObserver observer{*capture, *windows};
    desktop_io::DesktopPorts ports{observer, *input, processes, *clipboard, *opener};
    XTestFloor floor;

    bool failed = false;
    auto act = [&](const desktop_io::Action& action) {
        if (!desktop_io::execute_desktop_action(ports, action)) failed = true;
    };
    // Warm up: connections, the monitor layout and the keyboard map are read once.
    act(desktop_io::Click{640, 360});
    act(desktop_io::Key{desktop_io::PhoneKey::Enter});
    floor.click(960, 540);

    // Interleaved, so that the load of the machine falls on both alike.
    const double click_floor = median_ms([&] { floor.click(960, 540); });
    const double click = median_ms([&] { act(desktop_io::Click{640, 360}); });
    const double key_floor = median_ms([&] { floor.key(36); });  // Return on the usual map
    const double key = median_ms([&] { act(desktop_io::Key{desktop_io::PhoneKey::Enter}); });
    if (failed) {
        std::fprintf(stderr, "an action failed\n");
        return 1;
    }
    std::printf("click: %.3f ms, XTest alone %.3f ms\n", click, click_floor);
    std::printf("key tap: %.3f ms, XTest alone %.3f ms\n", key, key_floor);
    std::printf("summary: click vs XTest floor | %.2fx (%.3f ms) | <= 2x (%.3f ms)\n",
                click / click_floor, click, click_floor);
    std::printf("summary: key tap vs XTest floor | %.2fx (%.3f ms) | <= 2x (%.3f ms)\n",
                key / key_floor, key, key_floor);
    return 0;
}

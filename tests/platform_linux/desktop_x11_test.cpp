// The desktop executor on a real X server: each test runs on a private Xvfb with xfwm4.
#include <gtest/gtest.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xcbext.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "desktop_io/desktop_executor.hpp"
#include "platform/linux/gio_opener.hpp"
#include "platform/linux/posix_process.hpp"
#include "platform/linux/x11_capture.hpp"
#include "platform/linux/x11_window_list.hpp"
#include "platform/linux/xclip_clipboard.hpp"
#include "platform/linux/xtest_input.hpp"

namespace yelt::platform_linux {
namespace {

using namespace std::chrono_literals;
using desktop_io::Action;

template <typename F>
bool eventually(F&& done, std::chrono::seconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

// A display of its own for one test, when the shared one will not do (another size or depth):
// an Xvfb without a window manager, $DISPLAY pointing at it meanwhile.
class NestedDisplay {
  public:
    explicit NestedDisplay(const std::string& screen) {
        if (const char* display = std::getenv("DISPLAY")) previous_ = display;
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[0]);
            const std::string fd = std::to_string(fds[1]);
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(),
                   "-nolisten", "tcp", "-noreset", "+extension", "RANDR", nullptr);
            _exit(127);
        }
        close(fds[1]);
        std::string number;
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n')
            number += c;
        close(fds[0]);
        EXPECT_FALSE(number.empty()) << "Xvfb did not start";
        setenv("DISPLAY", (":" + number).c_str(), 1);
    }
    ~NestedDisplay() {
        if (previous_) setenv("DISPLAY", previous_->c_str(), 1);
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }

  private:
    std::optional<std::string> previous_;
    pid_t pid_ = -1;
};

// The real desktop, wired as the program wires it.
struct RealDesktop {
    std::unique_ptr<platform::ScreenCapture> capture = make_x11_capture();
    std::unique_ptr<platform::WindowList> windows = make_x11_window_list();
    std::unique_ptr<platform::InputDevice> input = make_xtest_input();
    PosixProcessRunner processes;
    std::unique_ptr<platform::Clipboard> clipboard = make_xclip_clipboard();
    std::unique_ptr<platform::Opener> opener = make_gio_opener();
    desktop_io::DesktopObserver observer{*capture, *windows};
    desktop_io::DesktopPorts ports{observer, *input, processes, *clipboard, *opener};

    void run(const Action& action) {
        auto done = desktop_io::execute_desktop_action(ports, action);
        ASSERT_TRUE(done) << done.error();
    }
    std::vector<platform::WindowEntry> list() {
        auto listed = windows->list_windows();
        return listed ? *listed : std::vector<platform::WindowEntry>{};
    }
};

// A window of our own above everything, outside the window manager's hands, that records the
// pointer and key events it gets.
class ProbeWindow {
  public:
    ProbeWindow(std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h,
                std::uint32_t color = 0) {
        c_ = xcb_connect(nullptr, nullptr);
        screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        window_ = xcb_generate_id(c_);
        const std::uint32_t values[] = {
            color, 1,
            XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_KEY_PRESS |
                XCB_EVENT_MASK_KEY_RELEASE | XCB_EVENT_MASK_EXPOSURE};
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen_->root, x, y, w, h, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
        xcb_map_window(c_, window_);
        xcb_flush(c_);
        EXPECT_TRUE(next_event(XCB_EXPOSE));
        xcb_set_input_focus(c_, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
        free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
        symbols_ = xcb_key_symbols_alloc(c_);
    }
    ~ProbeWindow() {
        xcb_key_symbols_free(symbols_);
        xcb_disconnect(c_);
    }

    xcb_connection_t* connection() const { return c_; }
    xcb_window_t root() const { return screen_->root; }

    // The next event of this type, within 10 s.
    std::unique_ptr<xcb_generic_event_t, decltype(&free)> next_event(std::uint8_t type) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            while (auto* e = xcb_poll_for_event(c_)) {
                if ((e->response_type & 0x7f) == type) return {e, &free};
                free(e);
            }
            std::this_thread::sleep_for(5ms);
        }
        return {nullptr, &free};
    }

    // Every pointer and key event that arrived (waiting until `count` came), as text lines.
    std::vector<std::string> events(std::size_t count) {
        std::vector<std::string> lines;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (lines.size() < count && std::chrono::steady_clock::now() < deadline) {
            auto* e = xcb_poll_for_event(c_);
            if (e == nullptr) {
                std::this_thread::sleep_for(5ms);
                continue;
            }
            const auto type = e->response_type & 0x7f;
            if (type == XCB_BUTTON_PRESS || type == XCB_BUTTON_RELEASE) {
                auto* b = reinterpret_cast<xcb_button_press_event_t*>(e);
                lines.push_back((type == XCB_BUTTON_PRESS ? "press " : "release ") +
                                std::to_string(b->detail) + " at " + std::to_string(b->root_x) +
                                "," + std::to_string(b->root_y));
            } else if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
                auto* k = reinterpret_cast<xcb_key_press_event_t*>(e);
                char sym[16];
                std::snprintf(sym, sizeof sym, "%x",
                              xcb_key_symbols_get_keysym(symbols_, k->detail, 0));
                lines.push_back((type == XCB_KEY_PRESS ? "down " : "up ") + std::string(sym));
            }
            free(e);
        }
        return lines;
    }

    // Makes a RandR monitor of this rectangle the primary one. Sent by hand: libxcb's own
    // SetMonitor request is mis-sized and breaks the connection.
    bool set_primary_monitor(std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h) {
        free(xcb_randr_query_version_reply(c_, xcb_randr_query_version(c_, 1, 5), nullptr));
        // A new name each time: the server refuses to redefine a monitor in place.
        const std::string name = "YELT-TEST-" + std::to_string(++monitors_);
        auto* atom = xcb_intern_atom_reply(
            c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(name.size()), name.c_str()),
            nullptr);
        struct {
            std::uint8_t major, minor;
            std::uint16_t length;
            std::uint32_t window;
            xcb_randr_monitor_info_t info;
        } request{0, XCB_RANDR_SET_MONITOR, 0, root(), {atom->atom, 1, 0, 0, x, y, w, h, 300, 200}};
        free(atom);
        iovec parts[3];
        parts[2] = {&request, sizeof request};
        xcb_protocol_request_t protocol{1, &xcb_randr_id, XCB_RANDR_SET_MONITOR, 1};
        const xcb_void_cookie_t cookie{
            xcb_send_request(c_, XCB_REQUEST_CHECKED, parts + 2, &protocol)};
        auto* error = xcb_request_check(c_, cookie);
        free(error);
        return error == nullptr && xcb_connection_has_error(c_) == 0;
    }

  private:
    xcb_connection_t* c_;
    xcb_screen_t* screen_;
    xcb_window_t window_;
    xcb_key_symbols_t* symbols_;
    int monitors_ = 0;
};

TEST(DesktopX11, ClickLandsOnTheShownPixelOfThePrimaryMonitor) {
    RealDesktop desktop;
    ProbeWindow probe(0, 0, 1920, 1080);
    // The whole 1920x1080 screen: the model's 1280x720 picture scales by 1.5.
    desktop.run(desktop_io::Click{640, 360});
    desktop.run(desktop_io::RightClick{101, 33});
    EXPECT_EQ(probe.events(4),
              (std::vector<std::string>{"press 1 at 960,540", "release 1 at 960,540",
                                        "press 3 at 152,50", "release 3 at 152,50"}));

    // A primary monitor whose origin is not 0,0 and that is wider than 1280.
    ASSERT_TRUE(probe.set_primary_monitor(300, 100, 1600, 900));
    desktop.run(desktop_io::Click{640, 360});
    desktop.run(desktop_io::DoubleClick{0, 0});
    EXPECT_EQ(probe.events(6),
              (std::vector<std::string>{"press 1 at 1100,550", "release 1 at 1100,550",
                                        "press 1 at 300,100", "release 1 at 300,100",
                                        "press 1 at 300,100", "release 1 at 300,100"}));
    // A narrow one: positions are used unchanged from its origin.
    ASSERT_TRUE(probe.set_primary_monitor(1000, 200, 800, 600));
    desktop.run(desktop_io::Tap{std::nullopt, 10, 20});
    EXPECT_EQ(probe.events(2),
              (std::vector<std::string>{"press 1 at 1010,220", "release 1 at 1010,220"}));
}

TEST(DesktopX11, KeysAndScrollingAct) {
    RealDesktop desktop;
    ProbeWindow probe(0, 0, 1920, 1080);
    desktop.run(desktop_io::Hotkey{{"ctrl", "shift", "esc"}});
    desktop.run(desktop_io::Key{desktop_io::PhoneKey::Enter});
    desktop.run(desktop_io::Hotkey{{"shift", "F5"}});
    EXPECT_EQ(probe.events(10), (std::vector<std::string>{
                                    "down ffe3", "down ffe1", "down ff1b", "up ff1b", "up ffe1",
                                    "up ffe3", "down ff0d", "up ff0d", "down ffe1", "down ffc2"}));
    EXPECT_EQ(probe.events(2), (std::vector<std::string>{"up ffc2", "up ffe1"}));

    desktop.run(desktop_io::Scroll{2, 640, 360});
    desktop.run(desktop_io::Scroll{-1, std::nullopt, std::nullopt});
    EXPECT_EQ(probe.events(6),
              (std::vector<std::string>{"press 5 at 960,540", "release 5 at 960,540",
                                        "press 5 at 960,540", "release 5 at 960,540",
                                        "press 4 at 960,540", "release 4 at 960,540"}));
}

TEST(DesktopX11, CaptureReadsThePrimaryMonitor) {
    RealDesktop desktop;
    ProbeWindow probe(500, 300, 1000, 600, 0xFF0000);  // red where the monitor will be
    ASSERT_TRUE(probe.set_primary_monitor(500, 300, 1000, 600));
    std::vector<std::uint8_t> corner;
    // The compositor paints the new window a little later: poll until it shows.
    EXPECT_TRUE(eventually([&] {
        auto captured = desktop.capture->capture_primary([&](const platform::FrameView& frame) {
            EXPECT_EQ(frame.width, 1000u);
            EXPECT_EQ(frame.height, 600u);
            corner.assign(frame.pixels, frame.pixels + 3);
        });
        EXPECT_TRUE(captured);
        return corner == std::vector<std::uint8_t>{0, 0, 255};  // blue, green, red
    }));

    auto shot = desktop.observer.capture_primary_monitor();
    ASSERT_TRUE(shot) << shot.error();
    EXPECT_EQ(shot->w, 1000u);
    EXPECT_EQ(shot->h, 600u);
    // After the buffers are let go, the next capture makes them again: the same picture.
    desktop.observer.release_buffers();
    auto again = desktop.observer.capture_primary_monitor();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->b64, shot->b64);
    ASSERT_TRUE(probe.set_primary_monitor(0, 0, 1920, 1080));
    auto wide = desktop.observer.capture_jpeg();
    ASSERT_TRUE(wide);
    EXPECT_EQ(wide->width, 1280u);
    EXPECT_EQ(wide->height, 720u);
}

// Starts an xterm titled `title` running `command` and waits until it is listed.
void start_xterm(RealDesktop& desktop, const std::string& title, const std::string& command) {
    setenv("LC_ALL", "C.UTF-8", 1);
    const std::string args[] = {"-T", title, "-e", "sh", "-c", command};
    ASSERT_TRUE(desktop.processes.start_program("xterm", args));
    ASSERT_TRUE(eventually([&] {
        for (const auto& w : desktop.list()) {
            if (w.title == title) return true;
        }
        return false;
    })) << title;
}

void run_tool(const std::vector<std::string>& argv) {
    ProgramRun run;
    run.argv = argv;
    run.limit = std::chrono::seconds(20);
    auto ran = run_program(run, {});
    ASSERT_TRUE(ran) << ran.error();
    ASSERT_EQ(ran->exit_code, 0) << argv[0] << ": " << ran->err;
}

// An xterm that writes what is typed into it to a file.
class TypingTarget {
  public:
    // Ready once a plain line has come through.
    explicit TypingTarget(RealDesktop& desktop) {
        EXPECT_NE(mkdtemp(folder_), nullptr);
        file_ = std::string(folder_) + "/typed.txt";
        start_xterm(desktop, "typing-target", "stty -echo; cat > '" + file_ + "'");
        run_tool({"xdotool", "search", "--name", "typing-target", "windowactivate", "--sync"});
        desktop.run(desktop_io::Type{std::nullopt, "ready\n"});
        std::string got;
        EXPECT_TRUE(holds("ready\n", got)) << got;
    }
    ~TypingTarget() { std::filesystem::remove_all(folder_); }

    // Whether the file comes to hold `expected`; `got` is what it held last.
    bool holds(const std::string& expected, std::string& got) {
        return eventually([&] {
            std::ifstream in(file_, std::ios::binary);
            got.assign(std::istreambuf_iterator<char>(in), {});
            return got == expected;
        });
    }

  private:
    char folder_[32] = "/tmp/yelt-typed-XXXXXX";
    std::string file_;
};

// The characters of a UTF-8 text, each as its own text.
std::vector<std::string> characters(std::string_view text) {
    std::vector<std::string> out;
    for (char byte : text) {
        if ((static_cast<unsigned char>(byte) & 0xC0) != 0x80) out.emplace_back();
        out.back() += byte;
    }
    return out;
}

// The keycodes of the display's map that give no symbol.
std::vector<int> empty_keycodes() {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    const xcb_setup_t* setup = xcb_get_setup(c);
    const int count = setup->max_keycode - setup->min_keycode + 1;
    auto* reply = xcb_get_keyboard_mapping_reply(
        c, xcb_get_keyboard_mapping(c, setup->min_keycode, static_cast<std::uint8_t>(count)),
        nullptr);
    std::vector<int> empty;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
    const int per = reply->keysyms_per_keycode;
    for (int k = 0; k < count; ++k) {
        if (std::all_of(syms + k * per, syms + (k + 1) * per, [](auto s) { return s == 0; })) {
            empty.push_back(setup->min_keycode + k);
        }
    }
    free(reply);
    xcb_disconnect(c);
    return empty;
}

TEST(DesktopX11, TypedTextArrivesExactly) {
    RealDesktop desktop;
    TypingTarget target(desktop);
    // Letters off the keymap (ü, ß, ç, Ω, ✓, 😀) are bound for the moment; more of them than
    // there are spare keycodes take several batches.
    const std::string text = "Grüße, ça va? ✓ Ωmega 😀\tEnd A!\nαβγδεζηθικλμνξοπρςστυφχψω\n";
    desktop.run(desktop_io::Type{std::nullopt, text});
    std::string got;
    EXPECT_TRUE(target.holds("ready\n" + text, got)) << got;
}

TEST(DesktopX11, ManyDistinctCharactersSurviveManyBatchesAndTheMapIsRestored) {
    const std::vector<int> spare = empty_keycodes();
    ASSERT_FALSE(spare.empty());
    // Far more distinct characters than spare keycodes, each used several times in a scattered
    // order, ASCII in between, over several typings that reuse what the last one bound.
    const std::vector<std::string> pool = characters(
        "АБВГДЕЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯабвгдежзийклмнопрстуфхцчшщъыьэюя"
        "αβγδεζηθικλμνξοπρςστυφχψω水火木金土日月😀🚀✓");
    ASSERT_GT(pool.size(), 3 * spare.size());
    std::vector<std::string> texts(3);
    for (std::size_t i = 0; i < 3 * pool.size(); ++i) {
        std::string& text = texts[i % texts.size()];
        text += pool[(i * 37) % pool.size()];
        if (i % 5 == 0) text += "x" + std::to_string(i);
        if (i % 23 == 0) text += "\t";
        if (i % 41 == 0) text += "\n";
    }
    texts.back() += "\n";  // the terminal passes on whole lines
    {
        RealDesktop desktop;
        TypingTarget target(desktop);
        std::string expected = "ready\n";
        for (const std::string& text : texts) {
            desktop.run(desktop_io::Type{std::nullopt, text});
            expected += text;
        }
        std::string got;
        EXPECT_TRUE(target.holds(expected, got)) << got;
    }
    // The input device is gone: every temporary binding is undone.
    EXPECT_EQ(empty_keycodes(), spare);
}

TEST(DesktopX11, WindowListIsInStackingOrderWithProgramsAndMinimisedWindows) {
    RealDesktop desktop;
    start_xterm(desktop, "first-term", "sleep 600");
    start_xterm(desktop, "second-term", "sleep 600");
    auto listed = desktop.list();
    ASSERT_GE(listed.size(), 2u);
    EXPECT_EQ(listed[0].title, "second-term");  // the newest on top
    EXPECT_EQ(listed[0].app, "XTerm");          // from the desktop entry, not the class
    EXPECT_FALSE(listed[0].minimized);
    EXPECT_EQ(listed[1].title, "first-term");

    run_tool({"xdotool", "search", "--name", "second-term", "windowminimize", "--sync"});
    ASSERT_TRUE(eventually([&] {
        auto state = desktop.observer.observe_desktop().app_state;
        return state && *state->find("foreground") == json::Value("XTerm") &&
               state->find("windows")->as_array()->size() == 2 &&
               *(*state->find("windows")->as_array())[0].find("minimized") == json::Value(true);
    }));
    run_tool({"xdotool", "search", "--name", "first-term", "windowminimize", "--sync"});
    ASSERT_TRUE(eventually([&] {
        auto state = desktop.observer.observe_desktop().app_state;
        return state && *state->find("foreground") == json::Value("");
    }));
    auto observation = desktop.observer.observe_desktop();
    EXPECT_TRUE(observation.screenshot);
}

TEST(DesktopX11, OpenAppStartsAProgramByItsApplicationName) {
    RealDesktop desktop;
    // Not a command on PATH (that is "xterm"): found by the desktop entry's name.
    desktop.run(desktop_io::OpenApp{"XTerm"});
    EXPECT_TRUE(eventually([&] {
        for (const auto& w : desktop.list()) {
            if (w.app == "XTerm") return true;
        }
        return false;
    }));
    auto unknown = desktop_io::execute_desktop_action(desktop.ports,
                                                      desktop_io::OpenApp{"no such app; rm -rf /"});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(),
              "open_app 'no such app; rm -rf /' failed: No such file or directory");
}

TEST(DesktopX11, ClipboardWrittenByOneProcessIsReadByAnother) {
    RealDesktop desktop;
    desktop.run(desktop_io::ClipboardWrite{"héllo ✓ clip\n"});
    ProgramRun reader;
    reader.argv = {"xclip", "-selection", "clipboard", "-o"};
    reader.limit = std::chrono::seconds(10);
    auto read = run_program(reader, {});
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->out, "héllo ✓ clip\n");

    // xclip's helper keeps serving the selection: it must not hold the runner's pipes.
    run_tool({"sh", "-c",
              "printf '  from another\\n\\n' | xclip -selection clipboard -i >/dev/null 2>&1"});
    // That xclip's helper takes the selection a moment after xclip itself has exited.
    ASSERT_TRUE(eventually([&] {
        auto served = run_program(reader, {});
        return served && served->out == "  from another\n\n";
    }));
    auto outcome = desktop_io::execute_desktop_action(desktop.ports, desktop_io::ClipboardRead{});
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(*outcome->data, (json::Object{{"text", "  from another"}}));
}

// What `xset q` says of one lock ("Caps Lock", "Num Lock"): "on" or "off".
std::string lock_state(const std::string& name) {
    ProgramRun run;
    run.argv = {"xset", "q"};
    run.limit = std::chrono::seconds(20);
    auto ran = run_program(run, {});
    if (!ran) return ran.error();
    const auto at = ran->out.find(name + ":");
    if (at == std::string::npos) return "missing";
    const auto value = ran->out.find_first_not_of(' ', at + name.size() + 1);
    return ran->out.substr(value, ran->out.find(' ', value) - value);
}

TEST(DesktopX11, TypedTextArrivesExactlyWhateverTheKeyboardState) {
    RealDesktop desktop;
    TypingTarget target(desktop);
    struct State {
        const char* name;
        std::vector<std::string> set;    // xdotool/setxkbmap before typing
        std::vector<std::string> reset;  // and after
    };
    const State states[] = {
        {"caps lock", {"xdotool", "key", "Caps_Lock"}, {"xdotool", "key", "Caps_Lock"}},
        {"num lock", {"xdotool", "key", "Num_Lock"}, {"xdotool", "key", "Num_Lock"}},
        {"shift held", {"xdotool", "keydown", "Shift_L"}, {"xdotool", "keyup", "Shift_L"}},
        {"german layout", {"setxkbmap", "de"}, {"setxkbmap", "us"}},
        {"french layout", {"setxkbmap", "fr"}, {"setxkbmap", "us"}},
    };
    std::string expected = "ready\n";
    for (const auto& state : states) {
        SCOPED_TRACE(state.name);
        run_tool(state.set);
        const std::string caps = lock_state("Caps Lock");
        const std::string num = lock_state("Num Lock");
        desktop.run(desktop_io::Type{std::nullopt, "Hello World ÄÖü €\n"});
        // A line break written as CR LF is one Return.
        desktop.run(desktop_io::Type{std::nullopt, "a\r\nb\n"});
        expected += "Hello World ÄÖü €\na\nb\n";
        std::string got;
        EXPECT_TRUE(target.holds(expected, got)) << got;
        // The locks are as the user left them.
        EXPECT_EQ(lock_state("Caps Lock"), caps);
        EXPECT_EQ(lock_state("Num Lock"), num);
        run_tool(state.reset);
        expected = got;  // what arrived, so that one failure does not fail every later state
    }
    EXPECT_EQ(lock_state("Caps Lock"), "off");
}

TEST(DesktopX11, ScreenGrownAndPrimaryMonitorMovedWhileRunning) {
    NestedDisplay display("2560x1440x24");
    // The screen starts at 1920x1080 with one primary monitor over all of it.
    run_tool({"xrandr", "--output", "screen", "--off", "--fb", "1920x1080"});
    ProbeWindow probe(0, 0, 2560, 1440);
    ASSERT_TRUE(probe.set_primary_monitor(0, 0, 1920, 1080));
    RealDesktop desktop;
    auto first = desktop.observer.capture_jpeg();
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->width, 1280u);
    EXPECT_EQ(first->height, 720u);
    desktop.run(desktop_io::Click{640, 360});
    EXPECT_EQ(probe.events(2),
              (std::vector<std::string>{"press 1 at 960,540", "release 1 at 960,540"}));

    // Grown to 2560x1440 (the whole screen the primary monitor), with a mark in its far corner.
    run_tool({"xrandr", "--fb", "2560x1440"});
    ASSERT_TRUE(probe.set_primary_monitor(0, 0, 2560, 1440));
    ProbeWindow mark(2500, 1400, 60, 40, 0xFF0000);
    auto bottom_right = [&](std::uint32_t width, std::uint32_t height) {
        std::vector<std::uint8_t> pixel;
        auto captured = desktop.capture->capture_primary([&](const platform::FrameView& frame) {
            EXPECT_EQ(frame.width, width);
            EXPECT_EQ(frame.height, height);
            const std::uint8_t* p =
                frame.pixels + (frame.height - 1) * frame.stride + (frame.width - 1) * 4;
            pixel.assign(p, p + 3);
        });
        EXPECT_TRUE(captured) << (captured ? "" : captured.error().detail);
        return pixel;
    };
    EXPECT_EQ(bottom_right(2560, 1440), (std::vector<std::uint8_t>{0, 0, 255}));
    auto grown = desktop.observer.observe_desktop();
    ASSERT_TRUE(grown.screenshot);
    EXPECT_EQ(grown.screenshot->w, 1280u);
    EXPECT_EQ(grown.screenshot->h, 720u);
    desktop.run(desktop_io::Click{640, 360});
    desktop.run(desktop_io::Click{1200, 700});
    EXPECT_EQ(probe.events(4),
              (std::vector<std::string>{"press 1 at 1280,720", "release 1 at 1280,720",
                                        "press 1 at 2400,1400", "release 1 at 2400,1400"}));

    // The primary monitor moved to another part of the screen, of another shape.
    ASSERT_TRUE(probe.set_primary_monitor(960, 240, 1600, 1200));
    EXPECT_EQ(bottom_right(1600, 1200), (std::vector<std::uint8_t>{0, 0, 255}));
    auto moved = desktop.observer.observe_desktop();
    ASSERT_TRUE(moved.screenshot);
    EXPECT_EQ(moved.screenshot->w, 1280u);
    EXPECT_EQ(moved.screenshot->h, 960u);
    desktop.run(desktop_io::Click{640, 480});
    EXPECT_EQ(probe.events(2),
              (std::vector<std::string>{"press 1 at 1760,840", "release 1 at 1760,840"}));

    // Shrunk back: the capture follows again.
    run_tool({"xrandr", "--fb", "1920x1080"});
    ASSERT_TRUE(probe.set_primary_monitor(0, 0, 1920, 1080));
    auto shrunk = desktop.observer.capture_jpeg();
    ASSERT_TRUE(shrunk) << shrunk.error();
    EXPECT_EQ(shrunk->width, 1280u);
    EXPECT_EQ(shrunk->height, 720u);
}

TEST(DesktopX11, CaptureReadsEveryTrueColorDepth) {
    // A colour whose three channels differ (full red, about half green, about a quarter blue), so
    // that swapped channels show; narrow channels widen to the nearest 8-bit value.
    struct Depth {
        const char* screen;
        std::uint32_t pixel;  // the colour's pixel value in the root visual
        std::vector<std::uint8_t> bgr;
    };
    const Depth depths[] = {
        {"640x480x16", 31U << 11 | 31U << 5 | 7U, {58, 125, 255}},        // 5-6-5
        {"640x480x15", 31U << 10 | 15U << 5 | 7U, {58, 123, 255}},        // 5-5-5
        {"640x480x30", 1023U << 20 | 511U << 10 | 255U, {64, 127, 255}},  // 10-10-10
        {"640x480x24", 0xFF7F3FU, {63, 127, 255}},
    };
    for (const Depth& depth : depths) {
        SCOPED_TRACE(depth.screen);
        NestedDisplay display(depth.screen);
        ProbeWindow coloured(100, 50, 200, 100, depth.pixel);
        RealDesktop desktop;
        std::vector<std::uint8_t> inside;
        auto captured = desktop.capture->capture_primary([&](const platform::FrameView& frame) {
            EXPECT_EQ(frame.width, 640u);
            EXPECT_EQ(frame.height, 480u);
            const std::uint8_t* p = frame.pixels + 100 * frame.stride + 150 * 4;
            inside.assign(p, p + 3);
        });
        ASSERT_TRUE(captured) << captured.error().detail;
        EXPECT_EQ(inside, depth.bgr);
        auto shot = desktop.observer.capture_primary_monitor();
        ASSERT_TRUE(shot) << shot.error();
        EXPECT_EQ(shot->w, 640u);
        EXPECT_EQ(shot->h, 480u);
    }
}

}  // namespace
}  // namespace yelt::platform_linux

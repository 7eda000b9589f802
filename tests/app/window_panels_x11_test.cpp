// The real window as a user meets it, on the test's X server and on a laptop-sized one (1366 x
// 768): the history panel and the settings drawer opened over a transcript show nothing of it
// through them (WebKit's default renderer draws no backdrop blur); the keyboard never reaches a
// closed panel; and when the page's web process dies during a task, the page loaded again shows
// the running task with its stop button, which ends it. The screenshots stay in the build folder
// for a person to look at.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "app/data_folder.hpp"
#include "app/test_program.hpp"
#include "app/window_shots.hpp"
#include "store/history_log.hpp"
#include "support/fake_model_server.hpp"
#include "support/temp_dir.hpp"

namespace yelt::app {
namespace {

using namespace std::chrono_literals;
using test::differing_pixels_in;
using test::Geometry;
using test::geometry;
using test::kDeadline;
using test::Program;
using test::run_ok;
using test::shell_output;
using test::shoot_when_still;
using test::type_task;
using test::wait_for_window;
using test::write_settings;
using test_support::FakeModelServer;
using test_support::RecordedRequest;
using test_support::ScriptedResponse;

constexpr std::string_view kInstruction = "Describe the desktop";
constexpr const char* kSmallScreenMark = "YELT_TEST_INSIDE_SMALL_SCREEN";
// At most this many pixels of a transcript change while only a running turn's spinner turns; the
// page drawn afresh changes many more.
constexpr long kSpinnerPixels = 600;

// Runs one test of this program again on a laptop-sized X server of its own; its output, and its
// exit status in `status`.
std::string rerun_on_small_screen(const std::string& test, int* status) {
    std::string self = shell_output("readlink /proc/" + std::to_string(getpid()) + "/exe");
    self = self.substr(0, self.find('\n'));
    return shell_output(std::string("X11_SCREEN=1366x768x24 X11_QUIET=1 ") + kSmallScreenMark +
                            "=1 '" + YELT_SOURCE_DIR + "/scripts/x11-session.sh' '" + self +
                            "' --gtest_also_run_disabled_tests --gtest_filter=" + test + " 2>&1",
                        status);
}

bool is_agent_step(const RecordedRequest& request) {
    return request.target == "/api/chat" &&
           request.body.find(std::string(kInstruction)) != std::string::npos;
}

std::string at(int x, int y) {
    return std::to_string(x) + "x" + std::to_string(y);
}
std::string crop(int width, int height, int x, int y) {
    return at(width, height) + "+" + std::to_string(x) + "+" + std::to_string(y);
}

// How many colours a region of a screenshot shows.
long colours_in(const std::string& file, const std::string& region) {
    auto out = shell_output("identify -format %k '" + file + "[" + region + "]'");
    return std::strtol(out.c_str(), nullptr, 10);
}

// A point of the window, clicked.
bool click(const Geometry& g, int x, int y) {
    return test::click_at(g.x + x, g.y + y);
}

// Keys pressed in one burst, one xdotool call, a few milliseconds apart.
bool keys(const std::string& names) {
    return run_ok("xdotool key " + names);
}

// `key` then a digit, `n` times over.
std::string each_with_a_digit(const std::string& key, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += (i ? " " : "") + key + " 7";
    return out;
}

// The average colour of a small square of the screen as red, green and blue (0 to 255).
struct Rgb {
    int r = 0, g = 0, b = 0;
};
Rgb average(const Geometry& g, int x, int y) {
    auto out = shell_output("timeout 20 import -window root -crop " +
                            crop(20, 20, g.x + x - 10, g.y + y - 10) +
                            " +repage png:- | convert - -scale 1x1! -depth 8 txt:- | tail -n1");
    Rgb c;
    auto open = out.find('(');
    if (open != std::string::npos) std::sscanf(out.c_str() + open, "(%d,%d,%d", &c.r, &c.g, &c.b);
    return c;
}

// The parent of a process, or 0.
int parent_of(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    int parent = 0;
    rest >> state >> parent;
    return parent;
}

// The web processes of the program `program` (its descendants).
std::vector<int> web_processes_of(int program) {
    std::vector<int> found;
    std::istringstream pids(shell_output("pgrep -x WebKitWebProces"));
    for (int pid = 0; pids >> pid;) {
        for (int up = parent_of(pid); up > 1; up = parent_of(up)) {
            if (up == program) {
                found.push_back(pid);
                break;
            }
        }
    }
    return found;
}

class WindowPanelsTest : public test_support::TempDirTest {
  protected:
    // The program with its settings, its window shown and laid out to fit the screen.
    void start(FakeModelServer& server) {
        auto data = resolve_data_folder();
        ASSERT_TRUE(data.has_value());
        data_ = *data;
        write_settings(data_, server.base_url());
        if (HasFatalFailure()) return;
        program_.emplace(temp_.path() / "stderr");
        ASSERT_TRUE(program_->spawned());
        id_ = wait_for_window();
        ASSERT_FALSE(id_.empty()) << test_support::read_file(temp_.path() / "stderr");
        g_ = geometry(id_);
        // A window taller than the screen cannot be used at all; it is brought onto the screen as
        // the user would.
        int screen_w = 0;
        int screen_h = 0;
        std::sscanf(shell_output("xdotool getdisplaygeometry").c_str(), "%d %d", &screen_w,
                    &screen_h);
        if (screen_h > 0 && g_.y + g_.height > screen_h) {
            int height = std::max(600, screen_h - 40);
            ASSERT_TRUE(run_ok("xdotool windowsize --sync " + id_ + " " + std::to_string(g_.width) +
                               " " + std::to_string(height) + " windowmove --sync " + id_ + " " +
                               std::to_string(g_.x) + " 0"));
            auto deadline = std::chrono::steady_clock::now() + kDeadline;
            while (std::chrono::steady_clock::now() < deadline && geometry(id_).height != height)
                std::this_thread::sleep_for(50ms);
            g_ = geometry(id_);
        }
        ASSERT_GT(g_.height, 500);
        suffix_ = std::getenv(kSmallScreenMark) ? "-1366x768" : "";
    }

    [[nodiscard]] std::string shot(const std::string& name) const {
        return std::string(YELT_BINARY_DIR) + "/pelora-" + name + suffix_ + ".png";
    }

    // Saves the window as it is.
    [[nodiscard]] bool shoot_now(const std::string& file) const {
        return run_ok("timeout 20 import -window root -crop " + test::region(g_) + " +repage '" +
                      file + "'");
    }

    // Waits until a region of the window (ImageMagick's WxH+X+Y, relative to the window; all of it
    // by default) shows the same pixels twice in a row. The web view takes keys one at a time, each
    // answered before the next goes in, while a click may go in ahead of them: a burst of keys
    // (each Tab moves a focus ring) has been taken once the window is still.
    void wait_until_still(std::string part = {}) const {
        if (part.empty()) part = crop(g_.width, g_.height, 0, 0);
        int w = 0, h = 0, x = 0, y = 0;
        std::sscanf(part.c_str(), "%dx%d+%d+%d", &w, &h, &x, &y);
        std::string on_screen = crop(w, h, g_.x + x, g_.y + y);
        std::string last;
        auto deadline = std::chrono::steady_clock::now() + kDeadline;
        while (std::chrono::steady_clock::now() < deadline) {
            auto now = test::pixels_digest(on_screen);
            if (!now.empty() && now == last) return;
            last = now;
            std::this_thread::sleep_for(400ms);
        }
    }

    // Saves the window once a region of it shows the same pixels twice in a row.
    [[nodiscard]] bool shoot_when_region_still(const std::string& part,
                                               const std::string& file) const {
        wait_until_still(part);
        return shoot_now(file);
    }

    // Opens a panel with its button, moves the pointer off the button (no tooltip, no hover), and
    // waits until the panel (`width` wide at the window's left or right edge) is still.
    void open_panel(int x, int y, int width) {
        ASSERT_TRUE(click(g_, x, y));
        // The empty middle of the panel's head, where nothing reacts to the pointer.
        int middle = x < g_.width / 2 ? width / 2 : g_.width - width / 2;
        ASSERT_TRUE(test::pointer_to(g_.x + middle, g_.y + 30));
        int left = x < g_.width / 2 ? 0 : g_.width - width;
        wait_until_still(crop(width, g_.height, left, 0));
    }

    // The same, the window saved, and the panel closed again.
    void shoot_panel(int x, int y, int width, const std::string& file) {
        open_panel(x, y, width);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(shoot_now(file));
        ASSERT_TRUE(keys("Escape"));
    }

    // The history once it holds more than `known` entries (none at the deadline), newest first.
    [[nodiscard]] std::vector<store::HistoryEntry> wait_for_history(std::size_t known = 0) const {
        store::HistoryLog history(data_ / store::kHistoryFileName);
        auto deadline = std::chrono::steady_clock::now() + kDeadline;
        while (std::chrono::steady_clock::now() < deadline) {
            auto entries = store::list_history(history, 10);
            if (entries.size() > known) return entries;
            std::this_thread::sleep_for(50ms);
        }
        return {};
    }

    // What the program wrote to its standard error and its logs, for a failure's message.
    [[nodiscard]] std::string program_output() const {
        std::string out = test_support::read_file(temp_.path() / "stderr");
        for (const auto& file : std::filesystem::directory_iterator(data_ / "logs"))
            out += test_support::read_file(file.path());
        return out;
    }

    // The panels' buttons and the send button, in window coordinates.
    [[nodiscard]] int menu_x() const { return 26; }
    [[nodiscard]] int history_x() const { return g_.width - 92; }
    static constexpr int kTopButtonsY = 26;
    [[nodiscard]] int send_x() const { return g_.width - 43; }
    [[nodiscard]] int schedule_x() const { return g_.width - 135; }
    [[nodiscard]] int composer_buttons_y() const { return g_.height - 61; }

    void panels_hide_the_transcript_and_keep_the_keyboard_out();
    void stop_after_the_page_crashed();

    std::filesystem::path data_;
    std::optional<Program> program_;
    std::string id_;
    Geometry g_;
    std::string suffix_;
};

void WindowPanelsTest::panels_hide_the_transcript_and_keep_the_keyboard_out() {
    FakeModelServer server;
    // One step whose thought fills the transcript behind the panels; then the model holds its
    // answer, so the task runs (its step card open) until it is stopped.
    std::string thought;
    for (int i = 0; i < 14; ++i)
        thought +=
            "Line " + std::to_string(i) + " of a thought that must never show through a panel. ";
    std::atomic<int> asked{0};
    server.set_handler([&](const RecordedRequest& request) {
        if (!is_agent_step(request))
            return ScriptedResponse::json(404, R"({"error":"unexpected"})");
        if (asked.fetch_add(1) == 0)
            return ScriptedResponse::ollama_reply(R"({"thought":")" + thought +
                                                  R"(","action":{"kind":"wait","ms":10}})");
        ScriptedResponse held;
        held.hold = true;
        return held;
    });
    start(server);
    if (HasFatalFailure()) return;

    const int y = kTopButtonsY;
    const int history_w = std::min(420, g_.width * 96 / 100);
    const int drawer_w = std::min(340, g_.width * 92 / 100);
    const int scheduler_w = std::min(360, g_.width * 94 / 100);
    const std::string history_panel = crop(history_w, g_.height, g_.width - history_w, 0);
    // Below the drawer's head: its close button takes the focus when the drawer opens, and whether
    // that shows a focus ring depends on the last input (a key or the pointer), not on what is
    // behind.
    const std::string drawer_panel = crop(drawer_w, g_.height - 60, 0, 60);

    // The panels over the welcome screen, then over the running task's transcript.
    ASSERT_TRUE(shoot_when_still(g_, g_.height - 160, shot("welcome")));
    shoot_panel(history_x(), y, history_w, shot("history-over-welcome"));
    shoot_panel(menu_x(), y, drawer_w, shot("drawer-over-welcome"));
    ASSERT_TRUE(type_task(g_, std::string(kInstruction), [&] { return asked.load() > 0; }))
        << "the typed task never reached the model";
    ASSERT_TRUE(FakeModelServer::wait_until([&] { return asked.load() >= 2; }, kDeadline));
    // The transcript below the turn's spinning label, once the step card is drawn.
    ASSERT_TRUE(
        shoot_when_region_still(crop(g_.width, g_.height - 360, 0, 200), shot("transcript")));
    shoot_panel(history_x(), y, history_w, shot("history-over-transcript"));
    shoot_panel(menu_x(), y, drawer_w, shot("drawer-over-transcript"));
    if (HasFatalFailure()) return;

    // What is behind the panels (the welcome screen, then the step's long thought) must not change
    // a pixel of them, and the history panel's empty part is one plain colour.
    EXPECT_LE(differing_pixels_in(shot("history-over-welcome"), shot("history-over-transcript"),
                                  history_panel),
              10)
        << "the transcript shows through the history panel";
    EXPECT_LE(colours_in(shot("history-over-transcript"),
                         crop(history_w - 8, g_.height - 330, g_.width - history_w + 4, 260)),
              2);
    EXPECT_LE(differing_pixels_in(shot("drawer-over-welcome"), shot("drawer-over-transcript"),
                                  drawer_panel),
              40)
        << "the transcript shows through the drawer";
    // The transcript itself is there: the panels hide it, it did not vanish.
    EXPECT_GT(differing_pixels_in(shot("welcome"), shot("transcript"),
                                  crop(g_.width, g_.height - 360, 0, 200)),
              5000);

    // Stopped, the task ends in the history.
    store::HistoryLog history(data_ / store::kHistoryFileName);
    auto earlier = store::list_history(history, 10).size();
    ASSERT_TRUE(click(g_, send_x(), composer_buttons_y()));
    ASSERT_EQ(wait_for_history(earlier).size(), earlier + 1);

    // From the task box, Tab and Shift+Tab go round the window's own controls; a digit typed at
    // each stop never lands in a field of a closed panel, so the panels look as they did.
    const int sy = composer_buttons_y();
    shoot_panel(history_x(), y, history_w, shot("history-before-tabs"));
    shoot_panel(menu_x(), y, drawer_w, shot("drawer-before-tabs"));
    shoot_panel(schedule_x(), sy, scheduler_w, shot("scheduler-before-tabs"));
    // Nor while a panel closes: with the keyboard inside it, Escape, then at once (well within its
    // slide out) Tab and digits, as a user who types ahead does. Escape sends the keyboard to the
    // task box; from there, if the closing panel took keys, the fourth Tab would reach its close
    // button and the next ones its first controls (the history's search field, the scheduler's
    // task field, the drawer's pairing password).
    for (auto [x, py, width] :
         {std::tuple{history_x(), y, history_w}, std::tuple{menu_x(), y, drawer_w},
          std::tuple{schedule_x(), sy, scheduler_w}}) {
        open_panel(x, py, width);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(keys("Tab Tab Escape Tab Tab Tab Tab Tab 7 Tab 7 Tab 7"));
        wait_until_still();
    }
    for (const char* key : {"Tab", "shift+Tab"}) {
        ASSERT_TRUE(click(g_, g_.width / 2, g_.height - 75));
        ASSERT_TRUE(keys(each_with_a_digit(key, 25)));
        wait_until_still();
    }
    // What reached the task box goes, so the scheduler's button makes no draft of it.
    ASSERT_TRUE(click(g_, g_.width / 2, g_.height - 75));
    ASSERT_TRUE(run_ok("xdotool key End && xdotool key --repeat 60 BackSpace"));
    shoot_panel(history_x(), y, history_w, shot("history-after-tabs"));
    shoot_panel(menu_x(), y, drawer_w, shot("drawer-after-tabs"));
    shoot_panel(schedule_x(), sy, scheduler_w, shot("scheduler-after-tabs"));
    if (HasFatalFailure()) return;
    EXPECT_LE(
        differing_pixels_in(shot("history-before-tabs"), shot("history-after-tabs"), history_panel),
        10);
    EXPECT_LE(
        differing_pixels_in(shot("drawer-before-tabs"), shot("drawer-after-tabs"), drawer_panel),
        40);
    // (Below its time chips the scheduler says how far off the suggested time is: that moves on.)
    EXPECT_LE(
        differing_pixels_in(shot("scheduler-before-tabs"), shot("scheduler-after-tabs"),
                            crop(scheduler_w, g_.height * 52 / 100, g_.width - scheduler_w, 0)),
        10);
}

void WindowPanelsTest::stop_after_the_page_crashed() {
    FakeModelServer server;
    // Two short waits; then the model holds its answer, so no step comes while the page is gone.
    std::atomic<int> asked{0};
    server.set_handler([&](const RecordedRequest& request) {
        if (!is_agent_step(request))
            return ScriptedResponse::json(404, R"({"error":"unexpected"})");
        if (asked.fetch_add(1) < 2)
            return ScriptedResponse::ollama_reply(R"({"kind":"wait","ms":10})");
        ScriptedResponse held;
        held.hold = true;
        return held;
    });
    start(server);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(type_task(g_, std::string(kInstruction), [&] { return asked.load() > 0; }))
        << "the typed task never reached the model";
    ASSERT_TRUE(FakeModelServer::wait_until([&] { return asked.load() >= 3; }, kDeadline));

    // The send button is a stop button (red on dark) while a task runs, else the gold send button.
    auto stop_shown = [&] {
        auto c = average(g_, send_x(), composer_buttons_y());
        return c.g < 110 && c.r > c.g + 20;
    };
    auto send_shown = [&] { return average(g_, send_x(), composer_buttons_y()).g > 120; };
    auto wait_for = [](const std::function<bool()>& shown) {
        return FakeModelServer::wait_until(shown, kDeadline);
    };
    ASSERT_TRUE(wait_for(stop_shown));

    // The page's web process dies; the shell loads the page again in a new one. Until that draws,
    // the window keeps the dead page's last frame, Stop and all, and a click there goes nowhere:
    // the page is back once the transcript differs from that frame. So the frame is taken just
    // before, once the page has drawn the task's last step: when only the running turn's spinner
    // still moves.
    int program_pid = std::atoi(shell_output("xdotool getwindowpid " + id_).c_str());
    ASSERT_GT(program_pid, 0);
    // (WebKit may keep a spare process besides the page's own: all of them go.)
    auto old_pids = web_processes_of(program_pid);
    ASSERT_FALSE(old_pids.empty());
    const std::string transcript = crop(g_.width, g_.height - 160, 0, 0);
    ASSERT_TRUE(shoot_now(shot("task-running")));
    ASSERT_TRUE(wait_for([&] {
        std::this_thread::sleep_for(400ms);
        auto last = shot("task-running-before");
        std::filesystem::rename(shot("task-running"), last);
        return shoot_now(shot("task-running")) &&
               differing_pixels_in(last, shot("task-running"), transcript) <= kSpinnerPixels;
    })) << "the transcript never stood still";
    std::filesystem::remove(shot("task-running-before"));
    for (int pid : old_pids)
        ASSERT_EQ(kill(pid, SIGKILL), 0);
    ASSERT_TRUE(wait_for([&] {
        for (int pid : web_processes_of(program_pid))
            if (std::find(old_pids.begin(), old_pids.end(), pid) == old_pids.end()) return true;
        return false;
    }));
    ASSERT_TRUE(wait_for([&] {
        for (const auto& file : std::filesystem::directory_iterator(data_ / "logs"))
            if (test_support::read_file(file.path()).find("the page's web process ended") !=
                std::string::npos)
                return true;
        return false;
    })) << "the page's own web process was not among those ended";
    // The page drawn afresh (the typed task's bubble and the earlier step are gone) shows the task
    // while its model call is still held: only what the shell kept can show it.
    ASSERT_TRUE(wait_for([&] {
        return shoot_now(shot("task-after-page-crash")) &&
               differing_pixels_in(shot("task-running"), shot("task-after-page-crash"),
                                   transcript) > 5 * kSpinnerPixels;
    })) << "the page was not loaded again";
    // A new web process starts and loads the whole page first, which a busy machine makes slow.
    ASSERT_TRUE(FakeModelServer::wait_until(stop_shown, 3 * kDeadline))
        << "the reloaded page does not show the running task\n"
        << program_output();
    ASSERT_TRUE(shoot_now(shot("task-after-page-crash")));  // its spinner never stands still
    EXPECT_EQ(asked.load(), 3);
    // (A try of typing that lost a letter while the page loaded may have ended as a task.)
    store::HistoryLog history(data_ / store::kHistoryFileName);
    auto before = store::list_history(history, 10);
    for (const auto& entry : before)
        EXPECT_NE(entry.instruction, kInstruction) << "the task ended before it was stopped";

    // Stop ends it, and the page is ready for the next task.
    ASSERT_TRUE(click(g_, send_x(), composer_buttons_y()));
    auto entries = wait_for_history(before.size());
    ASSERT_EQ(entries.size(), before.size() + 1);
    EXPECT_EQ(entries[0].instruction, kInstruction);
    EXPECT_NE(entries[0].status, "done");
    ASSERT_TRUE(run_ok("xdotool mousemove --sync " + std::to_string(g_.x + g_.width / 2) + " " +
                       std::to_string(g_.y + g_.height / 2)));
    EXPECT_TRUE(wait_for(send_shown));
    ASSERT_TRUE(shoot_when_still(g_, g_.height - 160, shot("task-stopped-after-page-crash")));
}

void rerun_small(const std::string& test) {
    int status = -1;
    auto out = rerun_on_small_screen(test, &status);
    EXPECT_EQ(status, 0) << out;
}

TEST_F(WindowPanelsTest, PanelsOverATranscriptHideItAndTheKeyboardNeverReachesAClosedOne) {
    panels_hide_the_transcript_and_keep_the_keyboard_out();
}

TEST_F(WindowPanelsTest, OnALaptopScreenPanelsHideTheTranscriptAndTheKeyboardStaysOut) {
    if (!std::getenv(kSmallScreenMark))
        return rerun_small(
            "WindowPanelsTest.OnALaptopScreenPanelsHideTheTranscriptAndTheKeyboardStaysOut");
    panels_hide_the_transcript_and_keep_the_keyboard_out();
}

TEST_F(WindowPanelsTest, AfterThePageCrashedTheRunningTaskShowsStopAndStopEndsIt) {
    stop_after_the_page_crashed();
}

TEST_F(WindowPanelsTest, OnALaptopScreenAfterThePageCrashedStopEndsTheTask) {
    if (!std::getenv(kSmallScreenMark))
        return rerun_small("WindowPanelsTest.OnALaptopScreenAfterThePageCrashedStopEndsTheTask");
    stop_after_the_page_crashed();
}

}  // namespace
}  // namespace yelt::app

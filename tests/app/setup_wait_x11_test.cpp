// The program itself while its set-up waits on a Secret Service that does not answer (a keyring
// this test started and then stopped with SIGSTOP): the window's close button and the window
// manager's close end the program at once, saying so in its log, and a task typed meanwhile shows
// its bubble at once.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/data_folder.hpp"
#include "app/setup_app.hpp"
#include "app/test_program.hpp"
#include "app/window_shots.hpp"
#include "platform/linux/libsecret_store.hpp"
#include "support/keyring.hpp"
#include "support/temp_dir.hpp"

namespace yelt::app {
namespace {

using namespace std::chrono_literals;
using test::all_logs;
using test::Geometry;
using test::geometry;
using test::kDeadline;
using test::processes_with;
using test::Program;
using test::run_ok;
using test::wait_for_window;

constexpr const char* kInsideLaptop = "YELT_TEST_INSIDE_LAPTOP_SCREEN";

class SetupWaitTest : public test_support::TempDirTest {
  protected:
    void SetUp() override {
        // A data folder of this test's own: every process the program starts carries it.
        data_home_ = temp_.set_env_dir("XDG_DATA_HOME", "data-home");
        // Ready once it takes a write (it owns the name and its collection is unlocked), then
        // stopped: its name stays owned, and nothing it is asked is ever answered.
        ASSERT_TRUE(keyring_->started());
        ASSERT_TRUE(test_support::keyring_takes_writes(kDeadline))
            << "the keyring never took a write";
        ASSERT_TRUE(keyring_->pause());
    }

    // The window's geometry once the program's window shows its page.
    Geometry start_program(Program& program) {
        EXPECT_TRUE(program.spawned());
        auto id = wait_for_window();
        EXPECT_FALSE(id.empty()) << test_support::read_file(temp_.path() / "stderr");
        id_ = id;
        return id.empty() ? Geometry{} : geometry(id);
    }

    // Closes the window the way `close` does 2 s after it showed; checks that the program ends
    // within 2 s (a generous bound for a loaded machine), with its log and nothing left running.
    void close_and_check_end(Program& program, const std::function<void(const Geometry&)>& close) {
        const auto g = geometry(id_);
        std::this_thread::sleep_for(2s);
        // On a loaded machine the page may not be drawn yet 2 s after the map: its close button
        // is there once its top bar is.
        auto drawn_deadline = std::chrono::steady_clock::now() + kDeadline;
        while (test::colours(test::region(g, 52)) <= 16 &&
               std::chrono::steady_clock::now() < drawn_deadline)
            std::this_thread::sleep_for(100ms);
        const auto closed_at = std::chrono::steady_clock::now();
        close(g);
        auto status = program.wait_for_exit();
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - closed_at);
        ASSERT_TRUE(status.has_value()) << "the program kept running";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
        // About 1.1 s here on an idle machine: the grace for set-up plus the page's last data.
        EXPECT_LT(took, 3500ms) << "ended " << took.count() << " ms after the close";
        std::printf("the program ended %lld ms after the close\n",
                    static_cast<long long>(took.count()));

        auto data = resolve_data_folder();
        ASSERT_TRUE(data.has_value());
        const auto logs = all_logs(*data / "logs");
        EXPECT_NE(logs.find(std::string(kStartingMessage)), std::string::npos) << logs;
        EXPECT_EQ(logs.find("link server listening"), std::string::npos) << logs;
        // The close is logged once, though set-up never came back to say so.
        const auto closed = logs.find(std::string(kClosedDuringSetup));
        EXPECT_NE(closed, std::string::npos) << logs;
        EXPECT_EQ(logs.find(std::string(kClosedDuringSetup), closed + 1), std::string::npos)
            << logs;
        // Nothing the program started is left (the web view's processes included).
        auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!processes_with("XDG_DATA_HOME=" + data_home_.string()).empty() &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(50ms);
        EXPECT_TRUE(processes_with("XDG_DATA_HOME=" + data_home_.string()).empty());
    }

    std::filesystem::path data_home_;
    // gnome-keyring-daemon in the foreground on this test's session bus, unlocked.
    std::unique_ptr<test_support::ChildProgram> keyring_ = test_support::start_gnome_keyring();
    std::string id_;
};

void click_close_button(const Geometry& g) {
    // The page's close button, at the right end of its top bar.
    ASSERT_TRUE(run_ok("xdotool mousemove --sync " + std::to_string(g.x + g.width - 24) + " " +
                       std::to_string(g.y + 24) + " click 1"));
}

void window_manager_close(const std::string& id) {
    ASSERT_TRUE(run_ok("xdotool windowactivate --sync " + id + " key --clearmodifiers alt+F4"));
}

TEST_F(SetupWaitTest, TheCloseButtonEndsTheProgramWhileSetUpWaits) {
    Program program(temp_.path() / "stderr");
    start_program(program);
    ASSERT_FALSE(id_.empty());
    close_and_check_end(program, click_close_button);
}

TEST_F(SetupWaitTest, TheWindowManagersCloseEndsTheProgramWhileSetUpWaits) {
    Program program(temp_.path() / "stderr");
    start_program(program);
    ASSERT_FALSE(id_.empty());
    close_and_check_end(program, [this](const Geometry&) { window_manager_close(id_); });
}

// On the full-HD screen, and on a laptop's 1366 x 768 on a server of its own.
TEST_F(SetupWaitTest, ATaskTypedWhileSetUpWaitsShowsItsBubbleAtOnce) {
    const bool laptop = std::getenv(kInsideLaptop) != nullptr;
    Program program(temp_.path() / "stderr");
    auto g = start_program(program);
    ASSERT_FALSE(id_.empty());
    const int transcript = g.height - 160;
    const std::string dir = std::string(YELT_BINARY_DIR) + "/";
    const std::string name = laptop ? "typed-while-starting-1366x768" : "typed-while-starting";
    const std::string before = dir + name + "-before.png";
    const std::string after = dir + name + ".png";
    ASSERT_TRUE(test::shoot_when_still(g, transcript, before));

    // The bubble shows within a second or two of the typing (the typing itself takes a moment),
    // long before set-up could end: the keyring never answers.
    const auto transcript_region =
        std::to_string(g.width) + "x" + std::to_string(transcript - 60) + "+0+60";
    auto bubble_shown = [&] {
        if (!run_ok("timeout 20 import -window root -crop " + test::region(g) + " +repage '" +
                    after + "'"))
            return false;
        return test::differing_pixels_in(before, after, transcript_region) > 500;
    };
    ASSERT_TRUE(test::type_task(g, "Open the calendar", bubble_shown));
    // The state with the note under the bubble, for review.
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(test::shoot_when_still(g, transcript, after));
    window_manager_close(id_);
    auto status = program.wait_for_exit();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);

    if (!laptop) {
        int rerun = -1;
        auto out =
            test::rerun_in_session("SetupWaitTest.ATaskTypedWhileSetUpWaitsShowsItsBubbleAtOnce",
                                   "X11_SCREEN=1366x768x24", kInsideLaptop, &rerun);
        EXPECT_EQ(rerun, 0) << out;
    }
}

}  // namespace
}  // namespace yelt::app

#include "platform/linux/posix_process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/json_writer.hpp"
#include "desktop_io/desktop_executor.hpp"
#include "fakes/fake_clipboard.hpp"
#include "fakes/fake_input.hpp"
#include "fakes/fake_opener.hpp"
#include "fakes/fake_screen_capture.hpp"
#include "fakes/fake_window_list.hpp"
#include "platform/linux/xclip_clipboard.hpp"
#include "support/temp_dir.hpp"

namespace yelt::platform_linux {
namespace {

using namespace std::chrono_literals;

// Polls `done` until it holds or 20 s pass.
template <typename F>
bool eventually(F&& done) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

// The state letter of a process ("R", "S", "Z"...), or "" when there is no such process.
std::string process_state(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string id, name, state;
    stat >> id >> name >> state;
    return stat ? state : std::string();
}

// The process ids the file holds, one a line, once every one of `count` has been written.
std::vector<pid_t> read_pids(const std::filesystem::path& file, std::size_t count) {
    std::vector<pid_t> pids;
    const bool complete = eventually([&] {
        pids.clear();
        std::ifstream in(file);
        pid_t pid = 0;
        while (in >> pid)
            pids.push_back(pid);
        return pids.size() >= count;
    });
    EXPECT_TRUE(complete) << file;
    return pids;
}

std::size_t thread_count() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/task"))
        ++count;
    return count;
}

TEST(RunShell, CapturesBothStreamsAndTheExitCode) {
    PosixProcessRunner runner;
    auto ok = runner.run_shell("echo out; echo err >&2; exit 3", {});
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->exit_code, 3);
    EXPECT_EQ(ok->out, "out\n");
    EXPECT_EQ(ok->err, "err\n");

    // The shell interprets the line: operators, quoting, an empty standard input.
    auto shell = runner.run_shell("printf 'a b' && echo ' c' | tr c d; cat", {});
    ASSERT_TRUE(shell);
    EXPECT_EQ(shell->out, "a b d\n");
    EXPECT_EQ(shell->exit_code, 0);

    auto killed = runner.run_shell("kill -9 $$", {});
    ASSERT_TRUE(killed);
    EXPECT_EQ(killed->exit_code, std::nullopt);
}

TEST(RunShell, ReadsLargeOutputOfBothStreamsWithoutDeadlockAndCapsIt) {
    PosixProcessRunner runner;
    // 3 MiB on each stream, interleaved: a runner reading one stream at a time would block forever.
    auto big = runner.run_shell(
        "i=0; while [ $i -lt 48 ]; do head -c 65536 /dev/zero; head -c 65536 /dev/zero >&2; "
        "i=$((i+1)); done",
        {});
    ASSERT_TRUE(big) << big.error();
    EXPECT_EQ(big->out.size(), kOutputCap);
    EXPECT_EQ(big->err.size(), kOutputCap);
    EXPECT_EQ(big->exit_code, 0);
}

TEST(RunShell, TimeLimitKillsTheWholeProcessGroup) {
    PosixProcessRunner runner(std::chrono::seconds(1));
    char pattern[] = "/tmp/yelt-pid-XXXXXX";
    const int fd = mkstemp(pattern);
    ASSERT_GE(fd, 0);
    close(fd);
    auto timed_out =
        runner.run_shell(std::string("sleep 300 & echo $! > ") + pattern + "; wait", {});
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error(), "timed out after 1 s");
    std::ifstream in(pattern);
    pid_t background = 0;
    in >> background;
    std::filesystem::remove(pattern);
    ASSERT_GT(background, 0);
    // The background child was in the command's group: it is gone too (a zombie until its
    // re-parenting reaper collects it, hence the poll).
    EXPECT_TRUE(eventually([&] {
        std::ifstream stat("/proc/" + std::to_string(background) + "/stat");
        std::string pid, name, state;
        stat >> pid >> name >> state;
        return !stat || state == "Z";
    }));
}

TEST(RunShell, CancellationKillsAndReports) {
    PosixProcessRunner runner;
    std::stop_source stop;
    std::thread canceller([&] {
        std::this_thread::sleep_for(100ms);
        stop.request_stop();
    });
    auto cancelled = runner.run_shell("sleep 300", stop.get_token());
    canceller.join();
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error(), "cancelled");

    std::stop_source already;
    already.request_stop();
    EXPECT_EQ(runner.run_shell("echo hi", already.get_token()).error(), "cancelled");
}

TEST(RunShell, AProgramLeftInTheBackgroundNeitherHoldsUpTheCommandNorIsKilled) {
    test_support::TempDir dir;
    const auto pid_file = dir.path() / "pid";
    const auto late = dir.path() / "late";
    fakes::FakeScreenCapture capture{{0, 0, 1280, 720}};
    fakes::FakeWindowList windows;
    fakes::FakeInput input;
    fakes::FakeClipboard clipboard;
    fakes::FakeOpener opener;
    desktop_io::DesktopObserver observer{capture, windows};
    PosixProcessRunner runner;
    const desktop_io::DesktopPorts ports{observer, input, runner, clipboard, opener};

    const auto started = std::chrono::steady_clock::now();
    auto ran = desktop_io::execute_desktop_action(
        ports,
        desktop_io::ShellConfirmed{"sleep 30 & echo $! > '" + pid_file.string() + "'; echo hi"});
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(ran) << ran.error();
    ASSERT_TRUE(ran->data);
    EXPECT_EQ(json::to_string(*ran->data), R"({"output":"exit=Some(0): hi"})");
    EXPECT_LT(took, 2s);
    EXPECT_GE(took, kLeftOutputGrace);  // what was still in the pipes had its chance
    const auto pids = read_pids(pid_file, 1);
    ASSERT_EQ(pids.size(), 1u);
    const std::string state = process_state(pids[0]);
    EXPECT_TRUE(state == "S" || state == "R") << state;
    kill(pids[0], SIGKILL);

    // Output that arrives later is read and dropped: the program does not die of a closed pipe.
    auto early = runner.run_shell(
        "(sleep 0.5; echo late; echo late >&2; touch '" + late.string() + "') & echo early", {});
    ASSERT_TRUE(early) << early.error();
    EXPECT_EQ(early->out, "early\n");
    EXPECT_EQ(early->exit_code, 0);
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(late); }));

    // A program that ends with its children still gives everything it wrote before.
    auto quick = runner.run_shell("(sleep 0.02; echo from-child) & echo parent", {});
    ASSERT_TRUE(quick);
    EXPECT_EQ(quick->out, "parent\nfrom-child\n");
}

TEST(RunShell, InheritsNoDescriptors) {
    // A descriptor without close-on-exec, as a library might leave one.
    const int leaked = open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 3);
    PosixProcessRunner runner;
    auto listed = runner.run_shell("ls /proc/$$/fd", {});
    close(leaked);
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(listed->out, "0\n1\n2\n");
}

TEST(RunProgram, FeedsStandardInput) {
    ProgramRun run;
    run.argv = {"tr", "a-z", "A-Z"};
    run.input = std::string(300'000, 'q');  // more than a pipe holds
    auto ran = run_program(run, {});
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->out, std::string(300'000, 'Q'));

    run.argv = {"true"};  // never reads: the write fails, the program is not waited for
    auto ignored = run_program(run, {});
    if (!ignored) {
        EXPECT_EQ(ignored.error(), "Broken pipe");
    }
}

// An xclip that cannot open the display fails before it reads the text: the clipboard reports
// xclip's own words, and xclip is reaped.
TEST(RunProgram, AProgramThatStopsReadingIsReapedAndSaysWhy) {
    test_support::TempDir dir;
    const auto pid_file = dir.path() / "pid";
    const auto xclip = dir.path() / "xclip";
    {
        std::ofstream script(xclip);
        script << "#!/bin/sh\necho $$ > '" << pid_file.string()
               << "'\necho \"Error: Can't open display: (null)\" >&2\nexit 1\n";
    }
    std::filesystem::permissions(xclip, std::filesystem::perms::owner_all);
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir.path().string() + ":" + path).c_str(), 1);
    auto clipboard = make_xclip_clipboard(std::chrono::seconds(10));
    auto written = clipboard->write_text(std::string(300'000, 'q'));  // more than a pipe holds
    ::setenv("PATH", path.c_str(), 1);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "Error: Can't open display: (null)");
    const auto pids = read_pids(pid_file, 1);
    ASSERT_EQ(pids.size(), 1u);
    EXPECT_TRUE(eventually([&] { return process_state(pids[0]).empty(); }))
        << "left as " << process_state(pids[0]);
}

TEST(StartProgram, StartsWithoutWaitingAndReportsMissingPrograms) {
    PosixProcessRunner runner;
    char pattern[] = "/tmp/yelt-start-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string marker = std::string(pattern) + "/started";
    const std::string args[] = {"-c", "touch '" + marker + "'"};
    ASSERT_TRUE(runner.start_program("sh", args));
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(marker); }));
    std::filesystem::remove_all(pattern);

    auto missing = runner.start_program("/nonexistent/program", {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory");
    EXPECT_FALSE(runner.start_program("no-such-program-yelt", {}));
}

TEST(StartProgram, ProgramsAreReapedWithoutAThreadEach) {
    test_support::TempDir dir;
    const auto pid_file = dir.path() / "pids";
    PosixProcessRunner runner;
    const std::size_t threads_before = thread_count();
    constexpr std::size_t kPrograms = 6;
    for (std::size_t i = 0; i < kPrograms; ++i) {
        const std::string args[] = {"-c", "echo $$ >> '" + pid_file.string() + "'; exec sleep 30"};
        ASSERT_TRUE(runner.start_program("sh", args));
    }
    const auto running = read_pids(pid_file, kPrograms);
    ASSERT_EQ(running.size(), kPrograms);
    // One watcher for all of them, whatever their number.
    EXPECT_LE(thread_count(), threads_before + 1);

    // A program that ends is reaped at once: no zombie stays behind.
    for (pid_t pid : running)
        kill(pid, SIGKILL);
    EXPECT_TRUE(eventually([&] {
        return std::all_of(running.begin(), running.end(),
                           [](pid_t pid) { return process_state(pid).empty(); });
    }));
    // With nothing left to watch the watcher's thread ends too.
    EXPECT_TRUE(eventually([&] { return thread_count() <= threads_before; }));
}

}  // namespace
}  // namespace yelt::platform_linux

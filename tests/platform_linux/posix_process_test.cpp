#include "platform/linux/posix_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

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

}  // namespace
}  // namespace yelt::platform_linux

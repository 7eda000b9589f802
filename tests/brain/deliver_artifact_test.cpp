#include "brain/deliver_artifact.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/crypto.hpp"
#include "common/runtime.hpp"
#include "common/unbounded_channel.hpp"
#include "link/link_state.hpp"
#include "support/run_async.hpp"
#include "support/scripted_phone.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace yelt::brain {
namespace {

using test_support::ScriptedPhone;

// The process's resident memory now.
std::uint64_t resident_bytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
}

// The highest resident memory seen while it lives, sampled on a thread of its own.
class PeakResidentMemory {
  public:
    PeakResidentMemory() : sampler_([this] { sample(); }) {}
    ~PeakResidentMemory() { stop(); }
    std::uint64_t stop() {
        done_ = true;
        if (sampler_.joinable()) sampler_.join();
        return peak_;
    }

  private:
    void sample() {
        while (!done_) {
            peak_ = std::max(peak_.load(), resident_bytes());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    std::atomic<bool> done_{false};
    std::atomic<std::uint64_t> peak_{0};
    std::thread sampler_;
};

// A sparse file of `size` bytes with a numbered mark at every MiB, so that chunks out of place or
// missing change its hash; returns that hash.
std::string make_marked_file(const std::filesystem::path& path, std::uint64_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    for (std::uint64_t at = 0; at < size; at += 1 << 20) {
        const std::string mark = "mark " + std::to_string(at >> 20);
        EXPECT_EQ(::pwrite(fd, mark.data(), mark.size(), static_cast<off_t>(at + at % 4093)),
                  static_cast<ssize_t>(mark.size()));
    }
    ::close(fd);

    crypto::Sha256 hash;
    std::vector<std::uint8_t> buffer(1 << 20);
    std::ifstream in(path, std::ios::binary);
    while (in) {
        in.read(reinterpret_cast<char*>(buffer.data()),
                static_cast<std::streamsize>(buffer.size()));
        hash.update(crypto::Bytes(buffer.data(), static_cast<std::size_t>(in.gcount())));
    }
    return hash.finish_hex();
}

// AddressSanitizer keeps freed memory in a quarantine of up to 256 MiB before reusing it, which
// would count as growth here: under it, the test runs again in a child process with a small one.
// True in the process that is to measure.
bool measuring_here() {
#if defined(__SANITIZE_ADDRESS__)
    if (std::getenv("YELT_SMALL_QUARANTINE") != nullptr) return true;
    const char* given = std::getenv("ASAN_OPTIONS");
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
        if (std::string_view(*e).rfind("ASAN_OPTIONS=", 0) != 0) env.emplace_back(*e);
    env.push_back(std::string("ASAN_OPTIONS=") + (given ? given : "") +
                  ":quarantine_size_mb=1:thread_local_quarantine_size_kb=64");
    env.emplace_back("YELT_SMALL_QUARANTINE=1");
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::vector<std::string> args{
        "/proc/self/exe",
        std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t child = 0;
    EXPECT_EQ(::posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), envp.data()), 0);
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the measuring run failed";
    return false;
#else
    return true;
#endif
}

TEST(DeliverArtifact, AFileSentToASlowPhoneTakesAFixedAmountOfMemoryAndArrivesWhole) {
    if (!measuring_here()) return;
    constexpr std::uint64_t kSize = 256ull * 1024 * 1024;
    test_support::TempDir temp;
    const auto path = temp.path() / "large.bin";
    const std::string sha256 = make_marked_file(path, kSize);

    async::Runtime runtime(2);
    auto [router, inbox] = async::make_unbounded<link::RouterMessage>();
    auto link = std::make_shared<link::LinkState>(nullptr, nullptr, std::move(router),
                                                  [] { return std::string("pc-own-id"); });
    ScriptedPhone::Script script;
    script.read_pause = std::chrono::microseconds(100);
    script.stall_every = 1024;
    script.stall_until_backlog = link::kSessionQueueBound;
    script.keeps_file_chunks = false;
    ScriptedPhone phone(link, runtime.executor(), "phone-1", script);

    TaskContext context;
    context.link = link;
    desktop_io::OutcomeFile file =
        desktop_io::OnDiskFile{path.string(), "large.bin", "application/octet-stream", kSize};

    const std::uint64_t before = resident_bytes();
    PeakResidentMemory peak;
    auto delivered = test_support::run_async(
        deliver_artifact(context, std::string("phone-1"), "task-1", std::move(file)),
        {.deadline = std::chrono::minutes(5)});
    const std::uint64_t highest = peak.stop();

    ASSERT_TRUE(delivered) << delivered.error();
    EXPECT_EQ(delivered->size, kSize);
    ASSERT_TRUE(phone.wait_for(link::MsgKind::FileComplete));
    const auto received = phone.received_file();
    EXPECT_EQ(received.bytes, kSize);
    EXPECT_EQ(received.sha256, sha256);
    RecordProperty("resident_growth_bytes", std::to_string(highest - std::min(highest, before)));
    RecordProperty("largest_backlog_bytes", std::to_string(phone.largest_backlog()));
    EXPECT_LT(highest - std::min(highest, before), 32ull * 1024 * 1024)
        << "resident memory grew from " << before << " to " << highest << " bytes";
    // The phone was the slower side, and its queue stayed within the bound (plus the one frame
    // that may go in while the queue is just below it).
    EXPECT_GT(phone.largest_backlog(), link::kSessionQueueBound / 2);
    EXPECT_LT(phone.largest_backlog(), link::kSessionQueueBound + 128 * 1024);
}

}  // namespace
}  // namespace yelt::brain

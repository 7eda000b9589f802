// Faults a running program meets while it keeps its files: a kill at any moment of a settings save
// or of a history append at the 1,000-entry cap, a full disk, a read-only folder. Whatever was
// saved before stays readable, every failure is reported, and no temporary file stays behind.
// YELT_FAULT_KILLS sets how many kills each kill test makes (default 20).

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/base64.hpp"
#include "common/logging.hpp"
#include "fakes/fake_secret_store.hpp"
#include "store/history_log.hpp"
#include "store/keychain.hpp"
#include "store/settings_store.hpp"
#include "store/store_data.hpp"
#include "support/temp_dir.hpp"

namespace yelt::store {
namespace {

namespace fs = std::filesystem;

int kills_per_test() {
    const char* text = std::getenv("YELT_FAULT_KILLS");
    const int n = text ? std::atoi(text) : 20;
    return n > 0 ? n : 20;
}

std::shared_ptr<fakes::FakeSecretStore> credential_store() {
    auto secrets = std::make_shared<fakes::FakeSecretStore>();
    secrets->put(std::string(kStaticSecretAccount), base64::encode(std::string(32, 's')));
    return secrets;
}

HistoryEntry entry(std::string id) {
    return HistoryEntry{.id = std::move(id),
                        .at = 1,
                        .ended = 2,
                        .instruction = "open the quarterly report and mail it to the team",
                        .target = "desktop",
                        .origin = std::string(kThisDesktop),
                        .status = "done",
                        .summary = "The report was mailed to the five people of the team.",
                        .steps = 7};
}

// The history file with `ids` as its entries, oldest first.
void write_history(const fs::path& path, const std::vector<std::string>& ids) {
    std::string content;
    for (const auto& id : ids)
        content += history_entry_to_json(entry(id)) + "\n";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::vector<std::string> listed_ids(const fs::path& path, std::size_t limit) {
    HistoryLog log(path);
    std::vector<std::string> ids;
    for (auto& e : list_history(log, limit))
        ids.push_back(e.id);
    return ids;
}

// Names in `dir` other than `expected` (a temporary file left behind shows up here).
std::vector<std::string> strays(const fs::path& dir, const std::vector<std::string>& expected) {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (std::find(expected.begin(), expected.end(), name) == expected.end())
            found.push_back(name);
    }
    return found;
}

// Runs `body` in a child that reports each finished step with its number on a pipe, kills it with
// SIGKILL at a random moment after its first report, and returns the last number it reported.
std::optional<std::uint64_t> run_and_kill(
    const std::function<void(const std::function<void(std::uint64_t)>&)>& body,
    std::mt19937& random, std::chrono::microseconds longest_wait) {
    int fds[2];
    if (::pipe(fds) != 0) return std::nullopt;
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        body([fd = fds[1]](std::uint64_t n) {
            if (::write(fd, &n, sizeof n) != sizeof n) ::_exit(3);
        });
        ::_exit(0);  // a body ends only when it has failed
    }
    ::close(fds[1]);
    std::optional<std::uint64_t> last;
    std::uint64_t n = 0;
    if (::read(fds[0], &n, sizeof n) == sizeof n) last = n;
    std::uniform_int_distribution<long> wait(0, longest_wait.count());
    std::this_thread::sleep_for(std::chrono::microseconds(wait(random)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    while (::read(fds[0], &n, sizeof n) == sizeof n)
        last = n;
    ::close(fds[0]);
    if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) return std::nullopt;
    return last;
}

class StoreFaultTest : public test_support::TempDirTest {
  protected:
    StoreFaultTest() : dir_(temp_.make_dir("files")) {}
    // A folder of its own: the fixture's XDG folders sit beside it.
    const fs::path& dir() const { return dir_; }

  private:
    fs::path dir_;
};

TEST_F(StoreFaultTest, AKillDuringSettingsSavesLosesNoSavedSettings) {
    const std::uint64_t seed = std::random_device{}();
    SCOPED_TRACE("random seed " + std::to_string(seed));
    std::mt19937 random(static_cast<std::mt19937::result_type>(seed));
    {
        auto store = load_store(dir(), credential_store(), {});
        ASSERT_TRUE(store) << store.error();
        // Enough paired phones that a save takes a while to write.
        {
            auto data = lock_store(**store);
            for (int i = 0; i < 200; ++i)
                data->paired.push_back(PairedDevice{.device_id = "phone-" + std::to_string(i),
                                                    .name = "Phone " + std::to_string(i),
                                                    .pubkey_b64 = std::string(44, 'A'),
                                                    .paired_at = i});
        }
        auto saved = save_store_blocking(**store);
        ASSERT_TRUE(saved) << saved.error();
    }
    std::uint64_t next = 0;
    const int kills = kills_per_test();
    for (int k = 0; k < kills; ++k) {
        const std::uint64_t first = next;
        auto saver = [&](const std::function<void(std::uint64_t)>& done) {
            auto store = load_store(dir(), credential_store(), {});
            if (!store) return;
            for (std::uint64_t i = first;; ++i) {
                lock_store(**store)->device_name = "save " + std::to_string(i);
                if (!save_store_blocking(**store)) return;
                done(i);
            }
        };
        auto last = run_and_kill(saver, random, std::chrono::milliseconds(30));
        ASSERT_TRUE(last) << "the saver failed before it was killed (kill " << k << ")";

        const std::string text = test_support::read_file(dir() / kStoreFileName);
        auto saved = store_data_from_json(text);
        ASSERT_TRUE(saved) << "kill " << k << ": " << saved.error();
        // The last save reported done, or the one under way when the kill came.
        EXPECT_TRUE(saved->device_name == "save " + std::to_string(*last) ||
                    saved->device_name == "save " + std::to_string(*last + 1))
            << "kill " << k << " after save " << *last << ": " << saved->device_name;
        EXPECT_EQ(saved->paired.size(), 200u);
        next = *last + 2;
    }
    // The next start takes the file and leaves nothing beside it.
    auto store = load_store(dir(), credential_store(), {});
    ASSERT_TRUE(store) << store.error();
    EXPECT_EQ(strays(dir(), {std::string(kStoreFileName)}), std::vector<std::string>{});
}

TEST_F(StoreFaultTest, AKillDuringHistoryAppendsAtTheCapLosesNoEntry) {
    const std::uint64_t seed = std::random_device{}();
    SCOPED_TRACE("random seed " + std::to_string(seed));
    std::mt19937 random(static_cast<std::mt19937::result_type>(seed));
    const fs::path path = dir() / kHistoryFileName;
    std::vector<std::string> kept;  // every id the file must hold, oldest first
    for (std::size_t i = 0; i < kHistoryMaxEntries; ++i)
        kept.push_back("seed-" + std::to_string(i));
    write_history(path, kept);

    std::uint64_t next = 0;
    const int kills = kills_per_test();
    for (int k = 0; k < kills; ++k) {
        const std::uint64_t first = next;
        auto appender = [&](const std::function<void(std::uint64_t)>& done) {
            HistoryLog log(path);
            for (std::uint64_t i = first;; ++i) {
                append_history(log, entry("e-" + std::to_string(i)));
                done(i);
            }
        };
        auto last = run_and_kill(appender, random, std::chrono::milliseconds(60));
        ASSERT_TRUE(last) << "the appender ended before it was killed (kill " << k << ")";
        for (std::uint64_t i = first; i <= *last; ++i)
            kept.push_back("e-" + std::to_string(i));

        auto listed = listed_ids(path, kHistoryMaxEntries);
        // The append under way when the kill came may have landed.
        const std::string under_way = "e-" + std::to_string(*last + 1);
        if (!listed.empty() && listed.front() == under_way) kept.push_back(under_way);
        std::vector<std::string> expected(kept.rbegin(), kept.rbegin() + kHistoryMaxEntries);
        ASSERT_EQ(listed, expected) << "kill " << k << " after append " << *last;
        next = *last + 2;
    }
    // The next append trims the file back to the cap and leaves nothing beside it.
    HistoryLog log(path);
    append_history(log, entry("final"));
    auto lines = read_lines(path);
    ASSERT_TRUE(lines);
    EXPECT_EQ(lines->size(), kHistoryMaxEntries);
    EXPECT_EQ(listed_ids(path, 1), std::vector<std::string>{"final"});
    EXPECT_EQ(strays(dir(), {std::string(kHistoryFileName)}), std::vector<std::string>{});
}

// What a test in a private mount namespace found: nothing (passed), failures, or why it could not
// run there.
struct ChildOutcome {
    bool skipped = false;
    std::string text;
};

// Writes `text` to a /proc file of this process; false with errno on failure.
bool write_proc(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const int code = errno;
    ::close(fd);
    errno = code;
    return ok;
}

// Runs `body` in a child process with a private mount namespace and a fresh tmpfs of `size` bytes
// mounted on `mount_point`; the body returns its failures as text ("" when it passed). The child
// makes a user namespace of its own first, in which it may mount without being root; it keeps its
// user and group ids there, so the files it makes are the developer's as anywhere else. Skipped
// only where the kernel refuses the namespaces.
ChildOutcome in_private_tmpfs(const fs::path& mount_point, std::size_t size,
                              const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe(fds) != 0) return {true, "no pipe"};
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        auto send = [fd = fds[1]](char kind, const std::string& text) {
            std::string message = kind + text;
            (void)!::write(fd, message.data(), message.size());
            ::_exit(0);
        };
        const uid_t uid = ::geteuid();
        const gid_t gid = ::getegid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            send('S',
                 std::string("cannot make a user and mount namespace: ") + std::strerror(errno));
        // An unprivileged process may map only its own ids, and its group only with setgroups off.
        if (!write_proc("/proc/self/setgroups", "deny") ||
            !write_proc("/proc/self/uid_map", fmt::format("{0} {0} 1\n", uid)) ||
            !write_proc("/proc/self/gid_map", fmt::format("{0} {0} 1\n", gid)))
            send('S', std::string("cannot map the ids into the user namespace: ") +
                          std::strerror(errno));
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            send('S', std::string("cannot make mounts private: ") + std::strerror(errno));
        const std::string options = "size=" + std::to_string(size) + ",mode=0700";
        if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, options.c_str()) != 0)
            send('S', std::string("cannot mount a tmpfs: ") + std::strerror(errno));
        std::string failures;
        try {
            failures = body();
        } catch (const std::exception& e) {
            failures = std::string("exception: ") + e.what();
        }
        send('R', failures);
    }
    ::close(fds[1]);
    std::string message;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0)
        message.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (message.empty())
        return {false, "the child ended without a word, status " + std::to_string(status)};
    return {message[0] == 'S', message.substr(1)};
}

// Collects failures in the child, where gtest's assertions cannot report.
struct Checks {
    std::string failures;
    void expect(bool ok, const std::string& what) {
        if (!ok) failures += what + "\n";
    }
};

// Fills the file system of `dir` up to the last block with one file; returns its descriptor.
int fill_disk(const fs::path& dir) {
    const int fd = ::open((dir / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const std::string block(4096, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    return fd;
}

std::string logged(const fs::path& logs) {
    std::string all;
    for (const auto& e : fs::directory_iterator(logs))
        all += test_support::read_file(e.path());
    return all;
}

TEST_F(StoreFaultTest, AFullDiskLosesNothingReportsEveryFailureAndLeavesNoTemporaryFile) {
    const fs::path disk = temp_.make_dir("disk");
    const fs::path logs = temp_.make_dir("logs");
    auto outcome = in_private_tmpfs(disk, 1024 * 1024, [&] {
        Checks c;
        ::setenv("YELT_LOG", "warn", 1);
        auto guard = log::start_logging(logs);
        if (!guard) return "no logging: " + guard.error();
        auto store = load_store(disk, credential_store(), {});
        if (!store) return "load: " + store.error();
        const fs::path history_path = disk / kHistoryFileName;
        std::vector<std::string> ids;
        for (std::size_t i = 0; i < kHistoryMaxEntries; ++i)
            ids.push_back("seed-" + std::to_string(i));
        write_history(history_path, ids);
        const std::vector<std::string> files{std::string(kStoreFileName),
                                             std::string(kHistoryFileName), "filler"};

        // Room for a settings save but not for the history's trimmed copy: the trim fails and
        // must give its room back, or the settings save after it fails too.
        const int filler = fill_disk(disk);
        const off_t full = ::lseek(filler, 0, SEEK_END);
        c.expect(::ftruncate(filler, full - 16 * 1024) == 0, "cannot shrink the filler");
        HistoryLog history(history_path);
        append_history(history, entry("on a nearly full disk"));
        c.expect(strays(disk, files).empty(), "a file was left beside the history");
        auto listed = listed_ids(history_path, kHistoryMaxEntries + 1);
        c.expect(listed.size() >= kHistoryMaxEntries, "history entries were lost");
        c.expect(!listed.empty() && listed.back() == "seed-0", "the oldest entry was lost");
        lock_store(**store)->device_name = "after the failed trim";
        auto saved = save_store_blocking(**store);
        c.expect(saved.has_value(), "settings save after a failed history trim: " +
                                        (saved ? std::string() : saved.error()));

        // A disk with no room at all: both writes fail, say so, and change nothing.
        (void)fill_disk(disk);
        const std::string settings_before = test_support::read_file(disk / kStoreFileName);
        const std::string history_before = test_support::read_file(history_path);
        lock_store(**store)->device_name = "on a full disk";
        auto refused = save_store_blocking(**store);
        c.expect(!refused && refused.error().find("No space left on device") != std::string::npos,
                 "settings save on a full disk: " +
                     (refused ? std::string("succeeded") : refused.error()));
        c.expect(test_support::read_file(disk / kStoreFileName) == settings_before,
                 "the settings file changed");
        // Longer than a page, so that it cannot fit in the room the file's last page has left:
        // the write fails part-way, and what it wrote must not stay.
        HistoryEntry long_entry = entry("on a full disk");
        long_entry.summary = std::string(3 * 4096, 's');
        append_history(history, long_entry);
        c.expect(test_support::read_file(history_path) == history_before,
                 "the history file changed");
        c.expect(strays(disk, files).empty(), "a temporary file was left on the full disk");

        guard->release();
        const std::string log_text = logged(logs);
        c.expect(log_text.find("could not write task history") != std::string::npos &&
                     log_text.find("No space left on device") != std::string::npos,
                 "the history failures were not logged: " + log_text);
        return c.failures;
    });
    if (outcome.skipped) GTEST_SKIP() << outcome.text;
    EXPECT_EQ(outcome.text, "");
}

TEST_F(StoreFaultTest, AReadOnlyFolderLosesNothingAndReportsEveryFailure) {
    const fs::path folder = temp_.make_dir("folder");
    const fs::path logs = temp_.make_dir("logs");
    auto outcome = in_private_tmpfs(folder, 1024 * 1024, [&] {
        Checks c;
        ::setenv("YELT_LOG", "warn", 1);
        auto guard = log::start_logging(logs);
        if (!guard) return "no logging: " + guard.error();
        {
            auto store = load_store(folder, credential_store(), {});
            if (!store) return "load: " + store.error();
        }
        const fs::path history_path = folder / kHistoryFileName;
        write_history(history_path, {"one", "two"});
        if (::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
            return std::string("cannot remount read-only: ") + std::strerror(errno);
        const std::string settings_before = test_support::read_file(folder / kStoreFileName);

        // Start-up saves at once, so it fails and says why.
        auto store = load_store(folder, credential_store(), {});
        c.expect(
            !store && store.error().find("Read-only file system") != std::string::npos,
            "start on a read-only folder: " + (store ? std::string("started") : store.error()));
        HistoryLog history(history_path);
        append_history(history, entry("three"));
        c.expect(listed_ids(history_path, 10) == std::vector<std::string>{"two", "one"},
                 "the history changed");
        c.expect(test_support::read_file(folder / kStoreFileName) == settings_before,
                 "the settings file changed");
        c.expect(
            strays(folder, {std::string(kStoreFileName), std::string(kHistoryFileName)}).empty(),
            "a file appeared in the read-only folder");
        guard->release();
        const std::string log_text = logged(logs);
        c.expect(log_text.find("could not write task history") != std::string::npos &&
                     log_text.find("Read-only file system") != std::string::npos,
                 "the history failure was not logged: " + log_text);
        return c.failures;
    });
    if (outcome.skipped) GTEST_SKIP() << outcome.text;
    EXPECT_EQ(outcome.text, "");
}

}  // namespace
}  // namespace yelt::store

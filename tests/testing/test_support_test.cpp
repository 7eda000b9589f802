// The shared test helpers: the temporary folder fixture and the coroutine runner's deadline.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "common/oneshot.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

namespace yelt::test_support {
namespace {

namespace fs = std::filesystem;

// An unset variable becomes nullopt, so it compares differently from an empty value in the
// expectations below.
std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

TEST(TempDir, PointsVariablesInsideAndRestoresThemAndRemovesEverything) {
    // This is read before the TempDir exists, so the check after its scope proves HOME came back.
    const auto home_before = env("HOME");
    ::unsetenv("YELT_TEST_UNSET");
    fs::path root;
    {
        TempDir temp;
        root = temp.path();
        ASSERT_TRUE(fs::is_directory(root));
        const fs::path data = temp.set_env_dir("XDG_DATA_HOME", "data");
        EXPECT_EQ(env("XDG_DATA_HOME"), data.string());
        EXPECT_EQ(data.parent_path(), root);
        // HOME is unset and a variable that was absent gets set, covering both directions the
        // destructor must undo.
        temp.set_env("HOME", std::nullopt);
        temp.set_env("YELT_TEST_UNSET", "set");
        EXPECT_EQ(env("HOME"), std::nullopt);
        // Contents, including a folder the test made unreadable, go with it.
        const fs::path locked = temp.make_dir("a/locked");
        std::ofstream(locked / "file") << "x";
        ::chmod(locked.c_str(), 0);
    }
    // By this point the destructor has run: it removed the tree despite the mode-0 folder and
    // restored both variables.
    EXPECT_FALSE(fs::exists(root));
    EXPECT_EQ(env("HOME"), home_before);
    EXPECT_EQ(env("YELT_TEST_UNSET"), std::nullopt);
}

TEST(TempDir, TwoFoldersAreDistinct) {
    TempDir first;
    TempDir second;
    // mkdtemp creates a new folder with a fresh suffix each time, so two live instances get
    // different paths.
    EXPECT_NE(first.path(), second.path());
}

// An empty subclass lets TEST_F use the fixture, whose constructor has already set the XDG
// variables.
class TempDirFixture : public TempDirTest {};

TEST_F(TempDirFixture, XdgFoldersPointInside) {
    for (const char* name :
         {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"}) {
        const auto value = env(name);
        ASSERT_TRUE(value.has_value()) << name;
        EXPECT_EQ(fs::path(*value).parent_path(), temp_.path()) << name;
        EXPECT_TRUE(fs::is_directory(*value)) << name;
    }
}

// The test keeps the sender but never sends on it, so this coroutine cannot finish by itself. -1
// stands in only if the receive yields no value.
asio::awaitable<int> never_answered(async::OneshotReceiver<int> receiver) {
    auto reply = co_await std::move(receiver).receive();
    co_return reply.value_or(-1);
}

void run_past_deadline(async::OneshotReceiver<int> receiver) {
    const RunOptions options{std::chrono::milliseconds(10)};
    // The 10 ms deadline passes, so run_async throws, and EXPECT_THROW absorbs that throw.
    EXPECT_THROW((void)run_async(never_answered(std::move(receiver)), options), std::exception);
}

TEST(RunAsync, CancelsACoroutinePastItsDeadlineAndFailsTheTest) {
    auto [sender, receiver] = async::make_oneshot<int>();
    // This passes only if the call records exactly one nonfatal failure whose message contains
    // this text.
    EXPECT_NONFATAL_FAILURE(run_past_deadline(std::move(receiver)), "still running after 10 ms");
    // The stuck wait was cancelled and its receiver dropped.
    EXPECT_TRUE(sender.is_closed());
}

}  // namespace
}  // namespace yelt::test_support

/*
 * Checks that replace_file_atomically leaves the target holding exactly the new content,
 * owner-only (0600), with no temporary copy left over, even when a stale copy was there
 * beforehand; and that a failure reports which step failed and the errno. Cleanup is checked to
 * run its function when its scope ends, on an exception as well, unless cancel was called first.
 */
#include "common/atomic_file.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "common/cleanup.hpp"
#include "support/temp_dir.hpp"

namespace yelt::files {
namespace {

namespace fs = std::filesystem;

TEST(AtomicFile, ReplacesTheWholeFileWithAPrivateOne) {
    test_support::TempDir temp;
    const fs::path path = temp.path() / "settings.json";
    std::ofstream(path) << "an older and much longer content";
    ::chmod(path.c_str(), 0644);
    // A copy an earlier run left behind, readable by others, is not trusted.
    std::ofstream(temporary_path(path)) << "stale";
    ::chmod(temporary_path(path).c_str(), 0644);

    ASSERT_TRUE(replace_file_atomically(path, "new"));
    EXPECT_EQ(test_support::read_file(path), "new");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Only the permission bits are compared; the old file was 0644, so the result is a new file
    // and not the old one rewritten.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(temporary_path(path)));
}

TEST(AtomicFile, EachFailingStepSaysWhichAndLeavesNoCopy) {
    test_support::TempDir temp;
    // No folder to make the copy in.
    auto missing = replace_file_atomically(temp.path() / "absent" / "file", "x");
    ASSERT_FALSE(missing);
    // The parent folder is missing, so making the copy fails first, with ENOENT.
    EXPECT_EQ(missing.error().step, ReplaceError::Step::Create);
    EXPECT_EQ(missing.error().code, ENOENT);

    // A folder in the file's place cannot be renamed over.
    const fs::path taken = temp.make_dir("taken");
    std::ofstream(taken / "inside") << "kept";
    auto refused = replace_file_atomically(taken, "x");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().step, ReplaceError::Step::Rename);
    // After a failed rename the copy is removed and the folder's content is left untouched.
    EXPECT_FALSE(fs::exists(temporary_path(taken)));
    EXPECT_EQ(test_support::read_file(taken / "inside"), "kept");
}

TEST(Cleanup, RunsOnEveryExitUnlessCancelled) {
    int runs = 0;
    {
        Cleanup count([&] { ++runs; });
    }
    EXPECT_EQ(runs, 1);
    {
        Cleanup count([&] { ++runs; });
        // Once cancelled, the function does not run at scope exit.
        count.cancel();
    }
    EXPECT_EQ(runs, 1);
    try {
        Cleanup count([&] { ++runs; });
        // Leaving the scope by an exception still runs the function during unwinding.
        throw 1;
    } catch (int) {
    }
    EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace yelt::files

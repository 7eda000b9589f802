/*
 * Tests RollingFile, which appends to a file named "yelt.log." plus the UTC date in a folder it
 * creates. The folders get mode 0700 and the file 0600. Each write carries its own time: when that
 * time falls on a later UTC day, the write goes to the new day's file, and a deleted folder is
 * made again. If the new file cannot be opened, writes stay in the old file until it can.
 */
#include "common/rolling_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.hpp"

namespace yelt::log {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

constexpr sys_days kJan31 = 2025y / January / 31;
constexpr sys_days kFeb1 = 2025y / February / 1;

// Permission bits including setuid, setgid and sticky; 0 when stat fails, so a missing path fails
// each mode check.
unsigned mode_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

TEST(RollingFile, NamesTheFileByTheUtcDate) {
    EXPECT_EQ(RollingFile::file_name(kJan31), "yelt.log.2025-01-31");
    EXPECT_EQ(RollingFile::file_name(2025y / December / 5), "yelt.log.2025-12-05");
}

TEST(RollingFile, CreatesPrivateFoldersAndFileThenAppends) {
    test_support::TempDir scratch;
    auto logs = scratch.path() / "data" / "logs";
    {
        auto file = RollingFile::open(logs, LogTime(kJan31) + 1h);
        ASSERT_TRUE(file) << file.error();
        file->write("one\n", LogTime(kJan31) + 1h);
    }
    // The parent folder created on the way is 0700 as well, not only the logs folder.
    EXPECT_EQ(mode_of(scratch.path() / "data"), 0700u);
    EXPECT_EQ(mode_of(logs), 0700u);
    EXPECT_EQ(mode_of(logs / "yelt.log.2025-01-31"), 0600u);
    {
        // A restart on the same day continues the file.
        auto file = RollingFile::open(logs, LogTime(kJan31) + 23h);
        ASSERT_TRUE(file) << file.error();
        file->write("two\n", LogTime(kJan31) + 23h);
    }
    EXPECT_EQ(test_support::read_file(logs / "yelt.log.2025-01-31"), "one\ntwo\n");
    // The restart reused the day's file and did not add a second file.
    EXPECT_EQ(std::distance(fs::directory_iterator(logs), fs::directory_iterator()), 1);
}

TEST(RollingFile, RollsAtUtcMidnightIntoARecreatedFolder) {
    test_support::TempDir scratch;
    auto logs = scratch.path() / "logs";
    auto file = RollingFile::open(logs, LogTime(kJan31) + 10h);
    ASSERT_TRUE(file) << file.error();
    // One microsecond before 1 February still belongs to 31 January.
    file->write("last of day\n", LogTime(kFeb1) - 1us);
    file->flush();
    auto old_file = test_support::read_file(logs / "yelt.log.2025-01-31");
    fs::remove_all(logs);  // someone deleted the folder while the program ran

    // The first write of the new day creates the folder again and opens the 2025-02-01 file.
    file->write("first of next day\n", LogTime(kFeb1));
    file->write("later\n", LogTime(kFeb1) + 5h);
    file->flush();
    EXPECT_EQ(old_file, "last of day\n");
    EXPECT_EQ(test_support::read_file(logs / "yelt.log.2025-02-01"), "first of next day\nlater\n");
    EXPECT_EQ(mode_of(logs), 0700u);
    EXPECT_EQ(mode_of(logs / "yelt.log.2025-02-01"), 0600u);
}

TEST(RollingFile, KeepsTheOldFileWhileTheNewDayCannotBeOpened) {
    test_support::TempDir scratch;
    auto logs = scratch.path() / "logs";
    auto file = RollingFile::open(logs, LogTime(kJan31));
    ASSERT_TRUE(file) << file.error();
    // A directory at the new day's file name makes opening that file fail.
    fs::create_directory(logs / "yelt.log.2025-02-01");  // blocks the new day's file

    // The write falls on 1 February, yet it goes to the 31 January file because the new file
    // cannot be opened.
    file->write("kept\n", LogTime(kFeb1) + 1s);
    file->flush();
    EXPECT_EQ(test_support::read_file(logs / "yelt.log.2025-01-31"), "kept\n");

    fs::remove(logs / "yelt.log.2025-02-01");
    // With the blocker gone, the next write rolls over, and the old file keeps only its earlier
    // text.
    file->write("rolled\n", LogTime(kFeb1) + 2s);
    file->flush();
    EXPECT_EQ(test_support::read_file(logs / "yelt.log.2025-01-31"), "kept\n");
    EXPECT_EQ(test_support::read_file(logs / "yelt.log.2025-02-01"), "rolled\n");
}

TEST(RollingFile, FailsWhenTheFileCannotBeOpened) {
    test_support::TempDir scratch;
    auto blocker = scratch.path() / "logs";
    { std::ofstream(blocker) << "a plain file where the folder should be"; }
    // A plain file in place of the folder makes open fail instead of giving a file.
    EXPECT_FALSE(RollingFile::open(blocker, LogTime(kJan31)));
}

}  // namespace
}  // namespace yelt::log

/*
 * Tests the append-only history log. Each entry is one JSON line, appends keep only the newest
 * 1000 lines, listing returns entries newest first and skips lines it cannot read, and clearing
 * deletes the file. The fixture points a HistoryLog at a file in a fresh temporary directory, and
 * append_raw writes bytes behind the log's back to imitate damage. read_lines_from is tested on
 * its own through a stdio stream whose reads fail on demand.
 */
#include "store/history_log.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "support/temp_dir.hpp"

namespace yelt::store {
namespace {

// Every field derives from n, so entry(5) has id "t5", at 5 and ended 6, and equal n gives equal
// entries for the listing checks to compare against.
HistoryEntry entry(int n) {
    return HistoryEntry{.id = "t" + std::to_string(n),
                        .at = n,
                        .ended = n + 1,
                        .instruction = "do " + std::to_string(n),
                        .target = "desktop",
                        .origin = std::string(kThisDesktop),
                        .status = "done",
                        .summary = "ok",
                        .steps = 3};
}

class HistoryLogTest : public test_support::TempDirTest {
  protected:
    std::filesystem::path path() const { return temp_.path() / "history.jsonl"; }
    HistoryLog log_{temp_.path() / "history.jsonl"};

    void append_raw(std::string_view bytes) {
        // Opens in append mode so raw bytes land after whatever the log already wrote, the way an
        // interrupted or stray writer would leave them.
        std::ofstream(path(), std::ios::binary | std::ios::app) << bytes;
    }
};

TEST_F(HistoryLogTest, AnEntryIsOneCompactLineWithNulls) {
    // Optional fields with no value are written as null rather than left out, and the line holds
    // no spaces or line breaks.
    EXPECT_EQ(
        history_entry_to_json(entry(1)),
        R"({"id":"t1","at":1,"ended":2,"instruction":"do 1","target":"desktop","target_device":null,"target_device_id":null,"origin":"This desktop","origin_id":null,"status":"done","summary":"ok","steps":3,"artifacts":[]})");
    EXPECT_EQ(history_tmp_path(path()), temp_.path() / "history.jsonl.tmp");
}

TEST_F(HistoryLogTest, TheNewest1000AreKeptAndListedNewestFirst) {
    EXPECT_TRUE(list_history(log_, 200).empty());  // no file yet
    // These are 1001 appends against a 1000-line limit, so entry(0), the oldest, is dropped and
    // the file runs from entry(1) to entry(1000) in append order.
    for (int i = 0; i < 1001; ++i)
        append_history(log_, entry(i));
    auto lines = test_support::read_lines(path());
    ASSERT_EQ(lines.size(), 1000u);
    EXPECT_EQ(lines.front(), history_entry_to_json(entry(1)));
    EXPECT_EQ(lines.back(), history_entry_to_json(entry(1000)));
    // The trim must leave no temporary file behind.
    EXPECT_FALSE(std::filesystem::exists(history_tmp_path(path())));

    auto listed = list_history(log_, 200);
    ASSERT_EQ(listed.size(), 200u);
    EXPECT_EQ(listed.front(), entry(1000));
    // Taking the 200 newest from 1000, newest first, ends at entry(801), which is 1000 minus 199.
    EXPECT_EQ(listed.back(), entry(801));
    EXPECT_TRUE(list_history(log_, 0).empty());
}

TEST_F(HistoryLogTest, DamagedLinesNeverHideNewerEntries) {
    append_history(log_, entry(1));
    // This writes a line of text, an empty line and a whitespace-only line, none of which may be
    // listed.
    append_raw("not json\n\n   \n");
    append_raw("{\"id\":\"\xff\xfe\"}\n");  // not UTF-8
    append_raw(
        R"({"id":"x","at":1,"ended":2,"instruction":"i","target":"desktop","origin":"o","status":"done","summary":"s","artifacts":[]})"
        "\r\n");  // no steps
    // A key given twice is refused even though both values agree.
    append_raw(R"({"id":"dup","id":"dup"})"
               "\n");
    append_history(log_, entry(2));
    append_raw(R"({"id":"cut","at":)");  // a write cut short, no line feed
    append_history(log_, entry(3));

    // Of all the lines written, only the three well-formed entries come back, and the damaged
    // lines between them do not stop the reading.
    auto listed = list_history(log_, 10);
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0], entry(3));
    EXPECT_EQ(listed[1], entry(2));
    EXPECT_EQ(listed[2], entry(1));
    // The cut line got its own line end, so the entry after it stands on a line of its own.
    EXPECT_EQ(test_support::read_lines(path()).back(), history_entry_to_json(entry(3)));
}

// A stream of `lines` numbered lines that fails with EIO after `fail_after` bytes (never when
// negative).
struct FailingSource {
    std::string content;
    std::size_t offset = 0;
    long fail_after = -1;

    // This is the fopencookie read hook. It copies up to size bytes from offset and stops at
    // fail_after when that is set. There it returns -1 with errno EIO, while with no limit it
    // returns 0, which stdio takes as end of file.
    static ssize_t read(void* cookie, char* out, std::size_t size) {
        auto* self = static_cast<FailingSource*>(cookie);
        std::size_t end = self->content.size();
        if (self->fail_after >= 0) end = static_cast<std::size_t>(self->fail_after);
        if (self->offset >= end) {
            if (self->fail_after < 0) return 0;
            errno = EIO;
            return -1;
        }
        std::size_t n = std::min(size, end - self->offset);
        std::memcpy(out, self->content.data() + self->offset, n);
        self->offset += n;
        return static_cast<ssize_t>(n);
    }
};

// After a read error the lines read so far are kept but marked incomplete, so that the trim (which
// would keep the oldest of them and drop the newest) does not run.
TEST_F(HistoryLogTest, AReadErrorPartWayMarksTheLinesIncomplete) {
    FailingSource source;
    for (int i = 0; i < 1500; ++i)
        source.content += "line " + std::to_string(i) + "\n";
    for (long fail_after : {-1L, 9000L}) {
        SCOPED_TRACE(fail_after);
        source.offset = 0;
        source.fail_after = fail_after;
        std::FILE* file = fopencookie(&source, "r", {.read = &FailingSource::read});
        ASSERT_NE(file, nullptr);
        // The flag starts opposite to the expected result, so each pass shows that read_lines_from
        // set it rather than left it.
        bool complete = fail_after >= 0;
        auto lines = read_lines_from(file, &complete);
        std::fclose(file);
        if (fail_after < 0) {
            EXPECT_TRUE(complete);
            EXPECT_EQ(lines.size(), 1500u);
        } else {
            EXPECT_FALSE(complete);
            ASSERT_FALSE(lines.empty());
            EXPECT_LT(lines.size(), 1500u);
            // The last line kept is a whole one, and the lines before it are in order.
            EXPECT_EQ(lines.back(), "line " + std::to_string(lines.size() - 1));
        }
    }
}

TEST_F(HistoryLogTest, ClearingRemovesTheFileAndAMissingOneIsFine) {
    // Clearing when no file exists yet still reports success.
    EXPECT_TRUE(clear_history_file(log_));
    append_history(log_, entry(1));
    EXPECT_TRUE(clear_history_file(log_));
    EXPECT_FALSE(std::filesystem::exists(path()));
    EXPECT_TRUE(list_history(log_, 5).empty());
}

}  // namespace
}  // namespace yelt::store

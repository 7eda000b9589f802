#include "store/history_log.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.hpp"

namespace yelt::store {
namespace {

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
        std::ofstream(path(), std::ios::binary | std::ios::app) << bytes;
    }
};

TEST_F(HistoryLogTest, AnEntryIsOneCompactLineWithNulls) {
    EXPECT_EQ(
        history_entry_to_json(entry(1)),
        R"({"id":"t1","at":1,"ended":2,"instruction":"do 1","target":"desktop","target_device":null,"target_device_id":null,"origin":"This desktop","origin_id":null,"status":"done","summary":"ok","steps":3,"artifacts":[]})");
    EXPECT_EQ(history_tmp_path(path()), temp_.path() / "history.jsonl.tmp");
}

TEST_F(HistoryLogTest, TheNewest1000AreKeptAndListedNewestFirst) {
    EXPECT_TRUE(list_history(log_, 200).empty());  // no file yet
    for (int i = 0; i < 1001; ++i)
        append_history(log_, entry(i));
    auto lines = test_support::read_lines(path());
    ASSERT_EQ(lines.size(), 1000u);
    EXPECT_EQ(lines.front(), history_entry_to_json(entry(1)));
    EXPECT_EQ(lines.back(), history_entry_to_json(entry(1000)));
    EXPECT_FALSE(std::filesystem::exists(history_tmp_path(path())));

    auto listed = list_history(log_, 200);
    ASSERT_EQ(listed.size(), 200u);
    EXPECT_EQ(listed.front(), entry(1000));
    EXPECT_EQ(listed.back(), entry(801));
    EXPECT_TRUE(list_history(log_, 0).empty());
}

TEST_F(HistoryLogTest, DamagedLinesNeverHideNewerEntries) {
    append_history(log_, entry(1));
    append_raw("not json\n\n   \n");
    append_raw("{\"id\":\"\xff\xfe\"}\n");  // not UTF-8
    append_raw(
        R"({"id":"x","at":1,"ended":2,"instruction":"i","target":"desktop","origin":"o","status":"done","summary":"s","artifacts":[]})"
        "\r\n");  // no steps
    append_raw(R"({"id":"dup","id":"dup"})"
               "\n");
    append_history(log_, entry(2));
    append_raw(R"({"id":"cut","at":)");  // a write cut short, no line feed
    append_history(log_, entry(3));

    auto listed = list_history(log_, 10);
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0], entry(3));
    EXPECT_EQ(listed[1], entry(2));
    EXPECT_EQ(listed[2], entry(1));
    // The cut line got its own line end, so the entry after it stands on a line of its own.
    EXPECT_EQ(test_support::read_lines(path()).back(), history_entry_to_json(entry(3)));
}

TEST_F(HistoryLogTest, ClearingRemovesTheFileAndAMissingOneIsFine) {
    EXPECT_TRUE(clear_history_file(log_));
    append_history(log_, entry(1));
    EXPECT_TRUE(clear_history_file(log_));
    EXPECT_FALSE(std::filesystem::exists(path()));
    EXPECT_TRUE(list_history(log_, 5).empty());
}

}  // namespace
}  // namespace yelt::store

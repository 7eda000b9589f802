// The history commands: the newest entries first within the limit, unreadable lines skipped, and
// clearing behind the pairing password.

#include "commands/history_commands.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "commands/command_fixture.hpp"
#include "common/json_reader.hpp"
#include "store/history_log.hpp"

namespace yelt::commands {
namespace {

// Adds helpers that write a history file line by line and read back the listed ids.
class HistoryCommandsTest : public test::CommandFixture {
  protected:
    // Entry n has id task-n, at 1000+n and ended 2000+n, so every line is distinct and its place
    // can be told from its id.
    static store::HistoryEntry entry(int n) {
        store::HistoryEntry e;
        e.id = "task-" + std::to_string(n);
        e.at = 1000 + n;
        e.ended = 2000 + n;
        e.instruction = "do " + std::to_string(n);
        e.target = "desktop";
        e.origin = std::string(store::kThisDesktop);
        e.status = "done";
        e.steps = 3;
        return e;
    }

    // Lines 1..count (the newest last), with `damaged` lines replaced by broken JSON.
    void write_history(int count, std::set<int> damaged = {}) {
        // Opening for writing truncates the file, so each call replaces any earlier history.
        std::ofstream file(history->path());
        for (int n = 1; n <= count; ++n) {
            // A damaged line is an unterminated object, which does not parse as an entry.
            if (damaged.contains(n))
                file << R"({"id":"broken",)" << '\n';
            else
                file << store::history_entry_to_json(entry(n)) << '\n';
        }
    }

    // The ids of the listed entries, in order.
    std::vector<std::string> listed_ids(std::string_view args = "{}") {
        std::vector<std::string> ids;
        auto reply = call("list_history", args);
        EXPECT_TRUE(reply.has_value()) << reply.error();
        if (!reply) return ids;
        auto parsed = json::parse(*reply);
        EXPECT_TRUE(parsed && parsed->as_array()) << *reply;
        if (!parsed || !parsed->as_array()) return ids;
        for (const auto& item : *parsed->as_array())
            ids.push_back(item.find("id") ? *item.find("id")->as_string() : "?");
        return ids;
    }

    // Ids counting down from newest, for example (1200, 3) gives task-1200, task-1199, task-1198.
    static std::vector<std::string> ids_from(int newest, int count) {
        std::vector<std::string> ids;
        for (int n = newest; n > newest - count; --n)
            ids.push_back("task-" + std::to_string(n));
        return ids;
    }
};

const platform::CommandResult kNull = std::string("null");

TEST_F(HistoryCommandsTest, NoHistoryYetListsNothing) {
    EXPECT_EQ(call("list_history"), std::string("[]"));
    EXPECT_EQ(call("list_history", R"({"limit":10})"), std::string("[]"));
}

// Each entry is written just as history_entry_to_json gives it, and fields never set appear as
// null, "" or [].
TEST_F(HistoryCommandsTest, EntriesAreWrittenAsStoredNewestFirst) {
    write_history(2);
    EXPECT_EQ(call("list_history"), "[" + store::history_entry_to_json(entry(2)) + "," +
                                        store::history_entry_to_json(entry(1)) + "]");
    EXPECT_EQ(call("list_history", R"({"limit":1})"),
              R"([{"id":"task-2","at":1002,"ended":2002,"instruction":"do 2","target":"desktop",)"
              R"("target_device":null,"target_device_id":null,"origin":"This desktop",)"
              R"("origin_id":null,"status":"done","summary":"","steps":3,"artifacts":[]}])");
}

// No limit or a null one gives 200. 5000 and the largest u64 are both cut to 1000, and 0 gives an
// empty list.
TEST_F(HistoryCommandsTest, TheLimitDefaultsTo200AndIsCappedAt1000) {
    write_history(1200);
    EXPECT_EQ(listed_ids(), ids_from(1200, 200));
    EXPECT_EQ(listed_ids(R"({"limit":null})"), ids_from(1200, 200));
    EXPECT_EQ(listed_ids(R"({"limit":5000})"), ids_from(1200, 1000));
    EXPECT_EQ(listed_ids(R"({"limit":18446744073709551615})").size(), 1000u);
    EXPECT_EQ(call("list_history", R"({"limit":0})"), std::string("[]"));
    EXPECT_EQ(listed_ids(R"({"limit":3})"), ids_from(1200, 3));
}

TEST_F(HistoryCommandsTest, DamagedLinesAreSkippedAndOlderOnesTakeTheirPlace) {
    write_history(10, {9, 10, 7});
    EXPECT_EQ(listed_ids(R"({"limit":3})"),
              (std::vector<std::string>{"task-8", "task-6", "task-5"}));
}

// Negative, fractional and quoted limits all fail decoding as a whole number.
TEST_F(HistoryCommandsTest, ALimitThatIsNotAWholeNumberIsAnArgumentError) {
    for (const char* args : {R"({"limit":-1})", R"({"limit":2.5})", R"({"limit":"5"})"}) {
        auto reply = call("list_history", args);
        ASSERT_FALSE(reply.has_value()) << args;
        EXPECT_TRUE(reply.error().starts_with("invalid args `limit` for command `list_history`: "))
            << reply.error();
    }
}

// Once a pairing password is set, an absent, null or empty password gets the prompt and a wrong
// one is refused. The three entries stay.
TEST_F(HistoryCommandsTest, WithAPasswordSetClearingNeedsTheRightOne) {
    write_history(3);
    ASSERT_EQ(call("set_pairing_password", R"({"password":"hunter22"})"), kNull);
    EXPECT_EQ(call("history_clear_needs_password"), std::string("true"));
    for (const char* args : {R"({})", R"({"password":null})", R"({"password":""})"})
        EXPECT_EQ(call("clear_history", args),
                  std::unexpected(std::string("Enter the pairing password to clear the history.")))
            << args;
    EXPECT_EQ(call("clear_history", R"({"password":"hunter2"})"),
              std::unexpected(std::string("That password is not right.")));
    EXPECT_EQ(listed_ids().size(), 3u);

    // Zeroing the unlock deadline first lets the last check show that a successful clear leaves it
    // at zero.
    state->pairing_unlocked_until_ms.store(0);
    EXPECT_EQ(call("clear_history", R"({"password":"hunter22"})"), kNull);
    EXPECT_EQ(call("list_history"), std::string("[]"));
    // Clearing deletes the file rather than emptying it.
    EXPECT_FALSE(std::filesystem::exists(history->path()));
    EXPECT_EQ(state->pairing_unlocked_until_ms.load(), 0) << "clearing does not unlock pairing";
}

// With no password set, any password is accepted. Clearing again when the file is already gone
// still answers null.
TEST_F(HistoryCommandsTest, WithoutAPasswordAnyClearClearsAndASecondOneFindsNothing) {
    write_history(3);
    EXPECT_EQ(call("history_clear_needs_password"), std::string("false"));
    EXPECT_EQ(call("clear_history", R"({"password":"whatever"})"), kNull);
    EXPECT_EQ(call("list_history"), std::string("[]"));
    EXPECT_EQ(call("clear_history"), kNull);
}

// A folder at the history path makes the deletion fail. The error is prefixed "clear history: "
// and the path remains.
TEST_F(HistoryCommandsTest, ADeletionThatFailsIsReported) {
    std::filesystem::create_directories(history->path() / "occupied");
    auto reply = call("clear_history");
    ASSERT_FALSE(reply.has_value());
    EXPECT_TRUE(reply.error().starts_with("clear history: ")) << reply.error();
    EXPECT_TRUE(std::filesystem::exists(history->path()));
}

}  // namespace
}  // namespace yelt::commands

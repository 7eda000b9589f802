/*
 * Tests the phone router, which takes frames dispatched from phones and starts, refuses or cancels
 * tasks and receives offered files. TaskHarness provides the link, a scripted model, recorded
 * events and task history. ScriptedPhone sends frames as a registered device and records the
 * frames sent back to it. The two logging tests run in a forked process with file logging started,
 * so they can match exact log lines. They report a failed step through a distinct nonzero code,
 * set only if no earlier step failed.
 */
#include "brain/phone_router.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <limits>

#include <fmt/format.h>

#include "brain/task_harness.hpp"
#include "common/base64.hpp"
#include "common/crypto.hpp"
#include "common/json_writer.hpp"
#include "common/logging.hpp"
#include "link/session_lines.hpp"
#include "support/forked.hpp"

namespace yelt::brain::test {
namespace {

namespace fs = std::filesystem;
using link::Dispatched;
using link::MsgKind;

// The doubled braces are fmt escapes, giving a done action with the given summary.
std::string done_reply(std::string_view summary) {
    return fmt::format(
        R"({{"thought":"t","action":{{"kind":"done","success":true,"summary":"{}"}}}})", summary);
}

json::Value object(std::string_view text) {
    auto value = json::parse(text);
    // A fixture that fails to parse is reported and becomes a null value.
    EXPECT_TRUE(value) << text;
    return value ? *value : json::Value();
}

// The "error" frames the phone got, as (task id, payload text).
std::vector<std::pair<std::optional<std::string>, std::string>> refusals(
    const ScriptedPhone& phone) {
    std::vector<std::pair<std::optional<std::string>, std::string>> out;
    for (const auto& f : phone.frames_of(MsgKind::Error)) {
        // Every refusal must come from this PC and be addressed to the phone that sent the
        // request.
        EXPECT_EQ(f.from, kOwnId);
        EXPECT_EQ(f.to, phone.identity().device_id);
        out.emplace_back(f.task_id, json::to_string(f.payload));
    }
    return out;
}

std::string refusal(std::string_view message) {
    return fmt::format(R"({{"code":"aborted","message":"{}"}})", message);
}

TEST(PhoneRouter, ATaskRequestStartsATaskForItsPhoneAndOnlyARefusalIsAnswered) {
    TaskHarness h;
    h.start_router();
    ScriptedPhone phone(h.link, h.executor(), "phone-1");
    h.script({done_reply("tidied")});
    // The request is handled by the router, and its instruction is stored verbatim, spaces
    // included.
    EXPECT_EQ(phone.send(MsgKind::TaskRequest,
                         object(R"({"instruction":" tidy up ","max_steps":7,"autopilot":true})"),
                         "req-1"),
              Dispatched::Router);
    ASSERT_TRUE(phone.wait_for(MsgKind::TaskResult));
    auto entries = h.history_entries();
    ASSERT_EQ(entries.size(), 1u);
    // Without a target the task runs here, not on the phone and not by the model's choice.
    EXPECT_EQ(entries[0].target, "desktop");
    EXPECT_EQ(entries[0].instruction, " tidy up ");
    EXPECT_EQ(entries[0].origin_id, "phone-1");
    EXPECT_EQ(entries[0].status, "done");
    // One model request is enough because the first reply is already done.
    EXPECT_EQ(h.model.request_count(), 1u);
    auto steps = h.events("task://step");
    ASSERT_EQ(steps.size(), 1u);
    // The request's max_steps reaches the step event.
    EXPECT_EQ(steps[0].value.find("max_steps")->as_u64(), 7u);
    // The result frame carries the history entry's id, not the request's "req-1".
    EXPECT_EQ(phone.frames_of(MsgKind::TaskResult)[0].task_id, entries[0].id);
    EXPECT_TRUE(refusals(phone).empty());

    // Refusals go back with the request's task id (none when it had none).
    (void)phone.send(MsgKind::TaskRequest, json::Value(), "req-2");
    (void)phone.send(MsgKind::TaskRequest, object(R"({"instruction":"  \n"})"));
    ASSERT_TRUE(phone.wait_for(MsgKind::Error, 2));
    using Refusals = std::vector<std::pair<std::optional<std::string>, std::string>>;
    EXPECT_EQ(refusals(phone), (Refusals{{"req-2", refusal(kInstructionEmpty)},
                                         {std::nullopt, refusal(kInstructionEmpty)}}));
}

TEST(PhoneRouter, AnyDeviceCancelsTheRunningTaskAndASecondRequestIsRefused) {
    TaskHarness h;
    h.start_router();
    ScriptedPhone phone(h.link, h.executor(), "phone-1");
    ScriptedPhone other(h.link, h.executor(), "phone-2");
    // A cancel while nothing runs does nothing and answers nothing.
    EXPECT_EQ(other.send(MsgKind::TaskCancel, json::Value()), Dispatched::Router);

    test_support::ScriptedResponse thinking;
    thinking.hold = true;  // the model never answers
    h.model.push(thinking);
    (void)phone.send(MsgKind::TaskRequest, object(R"({"instruction":"wait"})"), "req-1");
    // Waiting for the model request ensures the task is running before the second request, so that
    // request is refused.
    ASSERT_TRUE(
        test_support::FakeModelServer::wait_until([&] { return h.model.request_count() == 1; }));
    (void)phone.send(MsgKind::TaskRequest, object(R"({"instruction":"another"})"), "req-2");
    ASSERT_TRUE(phone.wait_for(MsgKind::Error));
    EXPECT_EQ(refusals(phone).at(0),
              std::make_pair(std::optional<std::string>("req-2"), refusal(kTaskAlreadyRunning)));
    EXPECT_TRUE(h.events("task://done").empty());

    // Another device, naming another task, still cancels the one that runs.
    (void)other.send(MsgKind::TaskCancel, json::Value(), "not-this-task");
    ASSERT_TRUE(phone.wait_for(MsgKind::TaskResult));
    auto entries = h.history_entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].status, "cancelled");
    EXPECT_EQ(entries[0].summary, "aborted: cancelled by user");
    EXPECT_TRUE(other.frames().empty());

    // An "auto" request waits for the model's routing; the reply names this PC.
    h.script({"Desktop.", done_reply("ok")});
    (void)phone.send(MsgKind::TaskRequest,
                     object(R"({"instruction":"open files","target":"auto"})"));
    ASSERT_TRUE(phone.wait_for(MsgKind::TaskResult, 2));
    // The newest history entry is at index 0.
    EXPECT_EQ(h.history_entries().at(0).target, "desktop");
    EXPECT_EQ(h.history_entries().at(0).status, "done");
}

TEST(PhoneRouter, StartRequestsAreReadLeniently) {
    struct Case {
        std::string payload;
        TaskRequest expected;
    };
    constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
    // A payload that is not an object gives defaults: empty instruction, "desktop" target, no
    // max_steps and autopilot off. A field of the wrong type falls back to its default alone.
    // max_steps must be a non-negative integer, so 1.5, 1e3 and "5" are dropped. A value above 32
    // bits is clamped to the maximum. An empty target is kept and 0 is a valid step count.
    const std::vector<Case> cases = {
        {"null", {"", "desktop", std::nullopt, false, "p"}},
        {"[1,2]", {"", "desktop", std::nullopt, false, "p"}},
        {R"({"instruction":"a","target":"auto","max_steps":0,"autopilot":true})",
         {"a", "auto", 0, true, "p"}},
        {R"({"instruction":5,"target":5,"max_steps":-1,"autopilot":"true"})",
         {"", "desktop", std::nullopt, false, "p"}},
        {R"({"max_steps":1.5})", {"", "desktop", std::nullopt, false, "p"}},
        {R"({"max_steps":"5"})", {"", "desktop", std::nullopt, false, "p"}},
        {R"({"max_steps":1e3})", {"", "desktop", std::nullopt, false, "p"}},
        {R"({"max_steps":4294967297,"target":""})", {"", "", kMax, false, "p"}},
    };
    for (const auto& c : cases) {
        TaskRequest read = read_start_request(object(c.payload), "p");
        EXPECT_EQ(read.instruction, c.expected.instruction) << c.payload;
        EXPECT_EQ(read.target, c.expected.target) << c.payload;
        EXPECT_EQ(read.max_steps, c.expected.max_steps) << c.payload;
        EXPECT_EQ(read.autopilot, c.expected.autopilot) << c.payload;
        EXPECT_EQ(read.origin, "p");
    }
}

json::Value offer(std::string_view id, std::string_view name, std::string_view content,
                  std::optional<std::string> sha = std::nullopt) {
    return json::Value(json::Object{{"transfer_id", id},
                                    {"name", name},
                                    {"size", content.size()},
                                    {"sha256", sha.value_or(crypto::sha256_hex(content))}});
}

// Sends the whole content as a single chunk with sequence 0.
json::Value chunk(std::string_view id, std::string_view content) {
    return json::Value(
        json::Object{{"transfer_id", id}, {"seq", 0}, {"b64", base64::encode(content)}});
}

TEST(PhoneRouter, OfferedFilesAreReceivedSideBySideAndAnnouncedOnce) {
    TaskHarness h;
    h.start_router();
    ScriptedPhone phone(h.link, h.executor(), "phone-1");
    EXPECT_EQ(phone.send(MsgKind::FileOffer, offer("tr-a", "photo.jpg", "jpeg bytes")),
              Dispatched::Router);
    EXPECT_EQ(phone.send(MsgKind::FileOffer, offer("tr-b", "../notes.txt", "text")),
              Dispatched::Router);
    // Both are accepted before either has data.
    ASSERT_TRUE(phone.wait_for(MsgKind::FileAccept, 2));
    // Chunks go to the transfer stream rather than the router, and they arrive in the reverse
    // order of the offers.
    EXPECT_EQ(phone.send(MsgKind::FileChunk, chunk("tr-b", "text")), Dispatched::TransferStream);
    EXPECT_EQ(phone.send(MsgKind::FileChunk, chunk("tr-a", "jpeg bytes")),
              Dispatched::TransferStream);
    ASSERT_TRUE(h.wait_for_event("file://received", 2));

    const fs::path folder = h.fake->folders.folder;
    std::vector<std::string> payloads;
    for (const auto& e : h.events("file://received"))
        payloads.push_back(e.payload);
    // Sorted because the two files may finish in either order.
    std::sort(payloads.begin(), payloads.end());
    const auto expected = [&](std::string_view name) {
        json::Object event{
            {"from", "phone-1"}, {"name", name}, {"path", (folder / std::string(name)).string()}};
        return json::to_string(json::Value(std::move(event)));
    };
    // "../notes.txt" is saved as "_notes.txt" inside the folder, not outside it.
    EXPECT_EQ(payloads, (std::vector<std::string>{expected("_notes.txt"), expected("photo.jpg")}));
    EXPECT_EQ(test_support::read_file(folder / "photo.jpg"), "jpeg bytes");

    // A corrupted file is discarded without an event; the next one is announced on its own.
    (void)phone.send(MsgKind::FileOffer, offer("tr-c", "bad.bin", "abc", crypto::sha256_hex("x")));
    ASSERT_TRUE(phone.wait_for(MsgKind::FileAccept, 3));
    (void)phone.send(MsgKind::FileChunk, chunk("tr-c", "abc"));
    (void)phone.send(MsgKind::FileOffer, offer("tr-d", "photo.jpg", "second"));
    ASSERT_TRUE(phone.wait_for(MsgKind::FileAccept, 4));
    (void)phone.send(MsgKind::FileChunk, chunk("tr-d", "second"));
    ASSERT_TRUE(h.wait_for_event("file://received", 3));
    // The name photo.jpg is taken, so the second file becomes "photo (1).jpg".
    EXPECT_EQ(h.events("file://received").back().payload, expected("photo (1).jpg"));
    EXPECT_FALSE(fs::exists(folder / "bad.bin"));
    // Only the saved files are left once the corrupted one's part file is gone.
    EXPECT_TRUE(test_support::FakeModelServer::wait_until([&] {
        return std::distance(fs::directory_iterator(folder), fs::directory_iterator()) == 3;
    }));
}

// The failures of receptions are logged; a fifth offer of one device is refused like one. A
// phone decides how many of its offers fail: those lines share the budget of the session they
// came through (here one line a second), whose summary counts what it left out.
TEST(PhoneRouter, FailedAndFifthReceptionsAreLogged) {
    test_support::TempDir scratch;
    const fs::path logs = scratch.path() / "logs";
    // Logging is started in a child process so that it and its files stay out of the other tests.
    const int rc = test_support::run_forked([&] {
        auto guard = log::start_logging(logs);
        if (!guard) return 2;
        const auto log_text = [&] {
            std::string all;
            for (const auto& entry : fs::directory_iterator(logs))
                all += test_support::read_file(entry.path());
            return all;
        };
        const auto logged = [&](std::string_view line) {
            return test_support::FakeModelServer::wait_until(
                [&] { return log_text().find(line) != std::string::npos; });
        };
        int code = 0;
        {
            TaskHarness h;
            RouterOptions options;
            // A long chunk wait keeps the four accepted transfers open while the later offers
            // arrive.
            options.receive.chunk_wait = std::chrono::seconds(20);
            h.start_router(options);
            ScriptedPhone phone(h.link, h.executor(), "phone-1");
            auto lines = std::make_shared<link::SessionLines>(h.executor(), "phone-1", 1);
            for (int i = 0; i < 4; ++i)
                (void)phone.send(MsgKind::FileOffer, offer(fmt::format("tr-{}", i), "f", "abc"));
            if (!phone.wait_for(MsgKind::FileAccept, 4)) code = 3;
            for (int i = 4; i < 6; ++i)
                (void)phone.send(MsgKind::FileOffer, offer(fmt::format("tr-{}", i), "f", "abc"),
                                 std::nullopt, lines.get());
            if (!code && !logged(" WARN yelt_desktop::brain: file receive from phone-1 failed: "
                                 "refusing transfer: 4 files from this device are already being "
                                 "received\n"))
                code = 4;
            if (!code && !logged(" WARN yelt_desktop::link::server: link: frames from phone-1: 1 "
                                 "more line left out\n"))
                code = 5;
            const std::string all = log_text();
            std::size_t refusals = 0;
            for (auto at = all.find("refusing transfer"); at != std::string::npos;
                 at = all.find("refusing transfer", at + 1))
                ++refusals;
            // Exactly one refusal line is written, because the sixth was left out.
            if (!code && refusals != 1) code = 6;
            if (!code && phone.frames_of(MsgKind::FileAccept).size() != 4) code = 7;
            (void)phone.send(MsgKind::FileChunk, chunk("tr-0", "abd"));
            if (!code && !logged("file receive from phone-1 failed: sha256 mismatch \u2014 "
                                 "transfer corrupted, file discarded\n"))
                code = 8;
            if (!code && !h.events("file://received").empty()) code = 9;
        }
        guard->release();
        return code;
    });
    EXPECT_EQ(rc, 0);
}

// A message whose handling throws (here the routing of an "auto" task) is logged, and the router
// goes on with the next messages.
TEST(PhoneRouter, AMessageThatThrowsIsLoggedAndTheRouterGoesOn) {
    test_support::TempDir scratch;
    const fs::path logs = scratch.path() / "logs";
    const int rc = test_support::run_forked([&] {
        auto guard = log::start_logging(logs);
        if (!guard) return 2;
        int code = 0;
        {
            TaskHarness h;
            RouterOptions options;
            // The first request fails with a std::exception, the second with anything else.
            auto calls = std::make_shared<std::atomic<int>>(0);
            // The route callback throws a std::exception once and then a plain int. The int is
            // logged as "unknown exception".
            options.route = [calls](TaskContext, std::string) -> asio::awaitable<TargetKind> {
                if (++*calls == 1) throw std::runtime_error("routing fault");
                throw 42;
            };
            h.start_router(options);
            ScriptedPhone phone(h.link, h.executor(), "phone-1");
            h.script({done_reply("after the fault")});
            // Both requests reuse one task id, and each failure is logged separately.
            for (int i = 0; i < 2; ++i)
                (void)phone.send(MsgKind::TaskRequest,
                                 object(R"({"instruction":"go","target":"auto"})"), "req-1");
            const std::string line =
                " ERROR yelt_desktop::brain: phone message task.request from phone-1 failed: ";
            const bool logged_twice = test_support::FakeModelServer::wait_until([&] {
                std::string all;
                for (const auto& entry : fs::directory_iterator(logs))
                    all += test_support::read_file(entry.path());
                return all.find(line + "routing fault\n") != std::string::npos &&
                       all.find(line + "unknown exception\n") != std::string::npos;
            });
            if (!logged_twice) code = 3;
            (void)phone.send(MsgKind::TaskRequest, object(R"({"instruction":"go"})"), "req-2");
            if (!code && !phone.wait_for(MsgKind::TaskResult)) code = 4;
            // The summary comes from the scripted done reply.
            if (!code && h.history_entries().at(0).summary != "after the fault") code = 5;
        }
        guard->release();
        return code;
    });
    EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace yelt::brain::test

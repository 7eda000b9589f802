// The update check against a scripted server on 127.0.0.1 and a real settings store: the daily
// throttle on an injected clock, the kept manifest that answers a throttled check, and every way a
// fetch can fail.

#include "update/update_check.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "common/logging.hpp"
#include "fakes/fake_secret_store.hpp"
#include "store/settings_store.hpp"
#include "support/fake_model_server.hpp"
#include "support/forked.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"
#include "update/manifest_signer.hpp"

namespace yelt::update {
namespace {

using test_support::FakeModelServer;
using test_support::run_async;
using test_support::ScriptedResponse;
using testing::manifest_json;
using testing::ManifestSigner;
using ::testing::StartsWith;

// A fixed starting clock in milliseconds; only differences from it matter to the throttle.
constexpr std::int64_t kStart = 1'800'000'000'000;
constexpr std::int64_t kHour = 3'600'000;
constexpr std::string_view kUrl = "https://pelora.example/download";

// The answer when there is nothing to offer: no update, and every field empty.
const UpdateInfo kEmpty{};

// Each test gets its own settings store in a temporary data directory. The options are rebuilt for
// every check, so changes to the clock, running version, base URL or timeout made between checks
// take effect on the next one.
class UpdateCheckTest : public test_support::TempDirTest {
  protected:
    UpdateCheckTest() { store_ = open_store(); }

    std::filesystem::path dir() const { return temp_.path() / "data"; }
    std::filesystem::path kept_path() const { return dir() / kKeptManifestFile; }

    std::shared_ptr<store::SettingsStore> open_store() {
        // A load failure is recorded as a test failure and leaves a null store.
        auto loaded = store::load_store(dir(), secrets_, {});
        EXPECT_TRUE(loaded) << loaded.error();
        return loaded ? *loaded : nullptr;
    }

    UpdateCheckOptions options() {
        // A set base_url_ keeps server() from being called, so the fixture's server is never
        // started. The forked test relies on this, since it points checks at a server made in the
        // child.
        return UpdateCheckOptions{
            .base_url = base_url_ ? *base_url_ : server().base_url(),
            .trust = signer_.trust(),
            .running_version = running_version_,
            .now = [this] { return now_.load(); },
            .total_timeout = timeout_,
        };
    }

    std::expected<UpdateInfo, std::string> check(bool force) {
        // run_async waits for the check to finish and hands back its result or error text.
        return run_async(run_update_check(store_, force, options()));
    }

    std::int64_t last_in_memory() { return store::lock_store(*store_)->update_last_check_ms; }
    std::int64_t last_on_disk() {
        // Reopening the store from disk shows what the check saved, not what it holds in memory;
        // -1 means the reopen failed.
        auto reopened = open_store();
        return reopened ? store::lock_store(*reopened)->update_last_check_ms : -1;
    }
    void set_last(std::int64_t ms) {
        // The time is saved as well as set, so memory and disk start out equal.
        store::lock_store(*store_)->update_last_check_ms = ms;
        ASSERT_TRUE(store::save_store_blocking(*store_));
    }

    // Queues a signed manifest for a release and returns its envelope.
    std::string serve_release(std::string_view version, std::string_view notes = "n") {
        // The notes default to "n", which matches release() below, so the two can be compared.
        std::string body = signer_.envelope(manifest_json(version, kUrl, notes));
        server().push(ScriptedResponse{.status = 200, .body = body});
        return body;
    }

    // Started at first use: a test that forks must not have its thread running at the fork, when it
    // may hold a lock that the child would then wait for forever.
    FakeModelServer& server() {
        // The server is made only on first use, so tests that never fetch run without one.
        if (!server_) server_.emplace();
        return *server_;
    }

    std::optional<FakeModelServer> server_;
    ManifestSigner signer_;
    std::shared_ptr<fakes::FakeSecretStore> secrets_ = std::make_shared<fakes::FakeSecretStore>();
    std::shared_ptr<store::SettingsStore> store_;
    // Read only through the options' now callback, so tests move the throttle's clock by assigning
    // to it.
    std::atomic<std::int64_t> now_{kStart};
    std::string running_version_ = "0.1.0";
    std::optional<std::string> base_url_;
    std::chrono::milliseconds timeout_ = kCheckTimeout;
};

UpdateInfo release(std::string_view version, bool available) {
    // The answer expected for a release served by serve_release with default notes.
    return UpdateInfo{available, std::string(version), "n", std::string(kUrl), {}};
}

// With no stored time, an unforced check fetches. It records the clock at its start both in memory
// and on disk, sends a GET without an Authorization header, and keeps the body byte for byte.
TEST_F(UpdateCheckTest, TheFirstCheckRecordsItsStartFetchesOnceAndKeepsTheManifest) {
    std::string body = serve_release("0.2.0");
    EXPECT_EQ(check(false), release("0.2.0", true));
    ASSERT_EQ(server().request_count(), 1u);
    auto request = server().requests()[0];
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/relay/v1/manifest");
    EXPECT_EQ(request.header("Authorization"), nullptr);
    EXPECT_EQ(last_in_memory(), kStart);
    EXPECT_EQ(last_on_disk(), kStart);
    EXPECT_EQ(test_support::read_file(kept_path()), body);
}

// A write killed between its temporary file and the rename leaves that file; the next write
// goes through the same name and takes it away.
TEST_F(UpdateCheckTest, TheNextKeptManifestReplacesALeftoverTemporaryFile) {
    // The leftover is named like the kept file with .tmp appended, the name the next write is
    // expected to reuse and rename away.
    std::filesystem::path leftover = kept_path();
    leftover += ".tmp";
    {
        std::ofstream out(leftover);
        out << "half a manifest";
    }
    std::string body = serve_release("0.2.0");
    EXPECT_EQ(check(true), release("0.2.0", true));
    EXPECT_EQ(test_support::read_file(kept_path()), body);
    EXPECT_FALSE(std::filesystem::exists(leftover));
    for (const auto& entry : std::filesystem::directory_iterator(dir()))
        EXPECT_FALSE(entry.path().extension() == ".tmp") << entry.path();
}

// One millisecond short of the interval, an unforced check answers from the kept manifest without
// a request and leaves the stored time alone. At exactly the interval it fetches again.
TEST_F(UpdateCheckTest, AnUnforcedCheckWaitsADayAndAnswersFromTheKeptManifestMeanwhile) {
    serve_release("0.2.0");
    ASSERT_TRUE(check(true));
    now_ = kStart + kCheckIntervalMs - 1;
    EXPECT_EQ(check(false), release("0.2.0", true));
    EXPECT_EQ(server().request_count(), 1u);
    EXPECT_EQ(last_in_memory(), kStart);
    // The kept manifest is verified again, against the running version of now.
    running_version_ = "0.2.0";
    EXPECT_EQ(check(false), release("0.2.0", false));
    running_version_ = "0.1.0";

    serve_release("0.3.0");
    now_ = kStart + kCheckIntervalMs;
    EXPECT_EQ(check(false), release("0.3.0", true));
    EXPECT_EQ(server().request_count(), 2u);
    EXPECT_EQ(last_in_memory(), kStart + kCheckIntervalMs);
}

// A kept manifest signed by another key, cut short, or replaced by a long run of spaces makes a
// throttled check answer empty rather than fail. No request is made, and the stored time does not
// change.
TEST_F(UpdateCheckTest, AThrottledCheckWithoutAKeptManifestThatVerifiesAnswersEmpty) {
    set_last(kStart);
    EXPECT_EQ(check(false), kEmpty);
    std::string good = signer_.envelope(manifest_json("0.2.0", kUrl));
    for (std::string kept : {ManifestSigner().envelope(manifest_json("0.2.0", kUrl)),
                             good.substr(0, good.size() - 1), std::string(70'000, ' ')}) {
        std::ofstream(kept_path(), std::ios::binary | std::ios::trunc) << kept;
        EXPECT_EQ(check(false), kEmpty);
    }
    std::ofstream(kept_path(), std::ios::binary | std::ios::trunc) << good;
    EXPECT_EQ(check(false), (UpdateInfo{true, "0.2.0", "Faster.", std::string(kUrl), {}}));
    EXPECT_EQ(server().request_count(), 0u);
    EXPECT_EQ(last_in_memory(), kStart);
}

TEST_F(UpdateCheckTest, AStoredTimeAheadOfTheClockHoldsUnforcedChecksUntilItIsADayOld) {
    // A stored time an hour ahead of the clock holds unforced checks until the clock reaches that
    // time plus the interval. That is kStart + 25 hours here, so a clock behind the stored time
    // never counts as elapsed.
    set_last(kStart + kHour);
    for (std::int64_t now : {kStart, kStart + 25 * kHour - 1}) {
        now_ = now;
        EXPECT_EQ(check(false), kEmpty);
    }
    EXPECT_EQ(server().request_count(), 0u);
    now_ = kStart + 25 * kHour;
    serve_release("0.2.0");
    EXPECT_EQ(check(false), release("0.2.0", true));

    // A forced check runs whatever the stored time, and stores the clock's.
    set_last(kStart + 100 * kHour);
    // A forced check runs even with a stored time far ahead, and then stores the clock's time in
    // its place.
    now_ = kStart + 26 * kHour;
    serve_release("0.2.1");
    EXPECT_EQ(check(true), release("0.2.1", true));
    EXPECT_EQ(last_in_memory(), kStart + 26 * kHour);
    EXPECT_EQ(server().request_count(), 2u);
}

TEST_F(UpdateCheckTest, AForcedCheckRunsAMinuteAfterTheLastAndTheNextUnforcedOneWaits) {
    serve_release("0.1.0");
    ASSERT_EQ(check(false), release("0.1.0", false));
    // A forced check has no minimum gap. It moves the stored time to its own start, so the
    // unforced check a minute later is throttled and answers 0.1.1 from the kept manifest.
    now_ = kStart + 60'000;
    serve_release("0.1.1");
    EXPECT_EQ(check(true), release("0.1.1", true));
    EXPECT_EQ(last_on_disk(), kStart + 60'000);
    now_ = kStart + 120'000;
    EXPECT_EQ(check(false), release("0.1.1", true));
    EXPECT_EQ(server().request_count(), 2u);
}

TEST_F(UpdateCheckTest, AFailedCheckAnswersItsTextAndStillCountsAsTheLastCheck) {
    std::string unreachable;
    {
        // The server is destroyed at the end of this block, leaving an address that accepts no
        // connection.
        FakeModelServer gone;
        unreachable = gone.base_url();
    }
    struct Case {
        std::optional<ScriptedResponse> response;
        std::optional<std::string> base_url;
        std::string error_start;
    };
    std::string other_key = ManifestSigner().envelope(manifest_json("0.2.0", kUrl));
    // These cases cover failing HTTP statuses, a connection that fails or is cut before the reply
    // or mid-body, and a valid envelope from another key. A 204 whose empty body cannot be read
    // and a reply that is not HTTP are refused too.
    const std::vector<Case> cases = {
        {ScriptedResponse::json(404, "{}"), {}, "update check failed: HTTP status 404"},
        {ScriptedResponse::json(503, "{}"), {}, "update check failed: HTTP status 503"},
        {ScriptedResponse{.status = 599}, {}, "update check failed: HTTP status 599"},
        {std::nullopt, unreachable, "update check failed: "},
        {ScriptedResponse{.cut = ScriptedResponse::Cut::BeforeReply}, {}, "update check failed: "},
        {ScriptedResponse{.body = std::string(2000, 'x'), .cut = ScriptedResponse::Cut::MidBody},
         {},
         "update check failed: "},
        {ScriptedResponse{.body = other_key}, {}, std::string(kSignatureInvalid)},
        {ScriptedResponse{.status = 204}, {}, "manifest envelope unreadable: "},
        {ScriptedResponse{.raw = std::string("garbage\r\n\r\n")}, {}, "update check failed: "},
    };
    std::int64_t now = kStart;
    for (const auto& c : cases) {
        // The unreachable case queues nothing, because its check never reaches the fake server.
        if (c.response) server().push(*c.response);
        base_url_ = c.base_url;
        now_ = now;
        auto result = check(true);
        ASSERT_FALSE(result.has_value()) << c.error_start;
        EXPECT_THAT(result.error(), StartsWith(c.error_start));
        // Each failed forced check still stores its start time. The clock moves an hour per case,
        // so each stored value can be told apart.
        EXPECT_EQ(last_in_memory(), now);
        now += kHour;
    }
    // The next unforced check within the day is skipped without a network attempt.
    base_url_.reset();
    auto before = server().request_count();
    EXPECT_EQ(check(false), kEmpty);
    EXPECT_EQ(server().request_count(), before);
}

// An unforced check that fails must not hide an update shown earlier: it answers as a throttled
// check does, from the kept manifest verified again (empty without one).
TEST_F(UpdateCheckTest, AnUnforcedCheckThatFailsAnswersFromTheKeptManifest) {
    server().push(ScriptedResponse::json(503, "{}"));
    EXPECT_EQ(check(false), kEmpty);  // nothing kept yet

    serve_release("0.2.0");
    // The first check failed but still stored kStart, so the clock moves a full interval for the
    // next unforced check to fetch.
    now_ = kStart + kCheckIntervalMs;
    ASSERT_EQ(check(false), release("0.2.0", true));
    for (ScriptedResponse failure :
         {ScriptedResponse::json(503, "{}"), ScriptedResponse{.body = "not a manifest"}}) {
        // Each step moves a full interval, so every unforced check really fetches and then fails.
        now_ = now_ + kCheckIntervalMs;
        server().push(failure);
        EXPECT_EQ(check(false), release("0.2.0", true));
        EXPECT_EQ(last_in_memory(), now_.load());
    }
    // The four requests are the first failure, the success and the two failures in the loop.
    EXPECT_EQ(server().request_count(), 4u);
    // A forced check still answers its failure.
    server().push(ScriptedResponse::json(503, "{}"));
    EXPECT_EQ(check(true), std::unexpected(std::string("update check failed: HTTP status 503")));
}

TEST_F(UpdateCheckTest, ABodyOverTheLimitIsRefusedAndOneAtTheLimitIsRead) {
    std::string body = signer_.envelope(manifest_json("0.2.0", kUrl));
    std::string at_limit = body + std::string(kMaxManifestBytes - body.size(), ' ');
    for (const std::string& big :
         {at_limit + " ", std::string(kMaxManifestBytes + 2, 'x'), std::string(4 << 20, '{')}) {
        server().push(ScriptedResponse{.body = big});
        EXPECT_EQ(check(true), std::unexpected(std::string(kManifestTooLarge)));
    }
    server().push(ScriptedResponse{.body = at_limit});
    // A body of exactly the limit, spaces included, is accepted as it is.
    EXPECT_EQ(check(true), (UpdateInfo{true, "0.2.0", "Faster.", std::string(kUrl), {}}));
}

TEST_F(UpdateCheckTest, ARedirectIsFollowedOnlyToHttps) {
    // The redirect points to the plain-http fake server. It is refused without a second request
    // being made.
    server().push(ScriptedResponse{
        .status = 302, .headers = {{"Location", server().base_url() + "/relay/v1/manifest2"}}});
    auto result = check(true);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(),
              "update check failed: redirect refused: only https addresses are "
              "followed");
    EXPECT_EQ(server().request_count(), 1u);
    // A 3xx without a place to go is an answer like any other: its body is checked.
    server().push(ScriptedResponse{.status = 300, .body = "moved"});
    auto moved = check(true);
    ASSERT_FALSE(moved.has_value());
    EXPECT_THAT(moved.error(), StartsWith("manifest envelope unreadable: "));
}

TEST_F(UpdateCheckTest, InvalidUtf8InTheBodyIsReplacedBeforeVerification) {
    std::string payload = manifest_json("0.2.0", kUrl);
    std::string body = signer_.envelope(payload);
    // A key holding two bytes that are not valid UTF-8 is put into the envelope right after its
    // opening brace. The envelope reader ignores the extra key, and the signed payload is
    // untouched.
    body.insert(1, "\"note\":\"\xff\xfe\",");
    server().push(ScriptedResponse{.body = body});
    EXPECT_EQ(check(true), (UpdateInfo{true, "0.2.0", "Faster.", std::string(kUrl), {}}));
    // The kept file starts with the replaced text. Each bad byte becomes a three-byte replacement
    // sequence, and the 20 bytes reach into the "alg" key.
    EXPECT_EQ(test_support::read_file(kept_path()).substr(0, 20),
              "{\"note\":\"\xEF\xBF\xBD\xEF\xBF\xBD\",\"al");
}

TEST_F(UpdateCheckTest, ASaveFailureDoesNotStopTheCheck) {
    // The stored time is a full interval old, so the first unforced check is due. The store file
    // is then made read-only so saving fails.
    set_last(kStart - kCheckIntervalMs);
    ASSERT_EQ(::chmod((dir() / store::kStoreFileName).c_str(), 0400), 0);
    serve_release("0.2.0");
    EXPECT_EQ(check(false), release("0.2.0", true));
    // The save fails, but the new time is still held in memory, so the next unforced check an hour
    // later is throttled.
    EXPECT_EQ(last_in_memory(), kStart);
    now_ = kStart + kHour;
    EXPECT_EQ(check(false), release("0.2.0", true));
    EXPECT_EQ(server().request_count(), 1u);
    ASSERT_EQ(::chmod((dir() / store::kStoreFileName).c_str(), 0600), 0);
    // After a restart the older stored time applies again.
    EXPECT_EQ(last_on_disk(), kStart - kCheckIntervalMs);
}

TEST_F(UpdateCheckTest, TheTotalTimeLimitCoversTheWholeExchange) {
    timeout_ = std::chrono::milliseconds(300);
    // The server holds the request without answering. After 300 milliseconds the check must fail
    // and close the connection from its side.
    server().push(ScriptedResponse{.hold = true});
    auto result = check(true);
    ASSERT_FALSE(result.has_value());
    EXPECT_THAT(result.error(), StartsWith("update check failed: "));
    EXPECT_TRUE(FakeModelServer::wait_until([&] { return server().closed_by_client() == 1; }));
}

TEST_F(UpdateCheckTest, LogsAnOfferedUpdateAFailureAndADownloadPageOffTheDomain) {
    auto logs = temp_.path() / "logs";
    // Logging started in a forked child does not reach the parent process. Each non-zero return
    // names the step that went wrong, and the server is made inside the child.
    int rc = test_support::run_forked([&] {
        ::setenv("YELT_LOG", "info", 1);
        auto guard = log::start_logging(logs);
        if (!guard) return 2;
        FakeModelServer server;
        base_url_ = server.base_url();
        auto push = [&](std::string_view version, std::string_view url) {
            server.push(ScriptedResponse{.body = signer_.envelope(manifest_json(version, url))});
        };
        push("0.2.0", kUrl);
        if (!check(true)) return 3;
        push("0.1.0", kUrl);  // up to date: no event
        if (!check(true)) return 4;
        server.push(ScriptedResponse::json(503, "{}"));
        if (check(true)) return 5;
        push("0.3.0", "https://evil.example/d");
        if (!check(true)) return 6;
        // Answers from the kept manifest (throttled, then a failed unforced check) warn no more.
        auto kept = check(false);
        if (!kept || kept->version != "0.3.0" || kept->update_available) return 7;
        // A full interval passes so the unforced check fetches, fails with 503 and falls back to
        // the kept manifest.
        now_ = now_ + kCheckIntervalMs;
        server.push(ScriptedResponse::json(503, "{}"));
        kept = check(false);
        if (!kept || kept->version != "0.3.0" || kept->update_available) return 8;
        guard->release();
        return 0;
    });
    ASSERT_EQ(rc, 0);
    std::string all;
    for (const auto& entry : std::filesystem::directory_iterator(logs))
        all += test_support::read_file(entry.path());
    // Only the newer release on the domain logs an update. Both 503 failures log at INFO, while
    // the off-domain URL warns once. Re-verifying the kept manifest does not warn again.
    const char* expected[] = {
        " INFO yelt_desktop::commands: update available version=\"0.2.0\"\n",
        " INFO yelt_desktop::commands: update check did not complete error=\"update check "
        "failed: HTTP status 503\"\n",
        " WARN yelt_desktop::update: update: download URL is not on the allowlist — ignoring "
        "url=\"https://evil.example/d\"\n",
    };
    for (const char* line : expected)
        EXPECT_NE(all.find(line), std::string::npos) << line << "\n" << all;
    auto count = [&](std::string_view what) {
        std::size_t n = 0;
        // The search restarts one byte after each match, so overlapping occurrences are counted
        // too.
        for (auto at = all.find(what); at != std::string::npos; at = all.find(what, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count("update available"), 1u) << all;
    EXPECT_EQ(count("yelt_desktop::commands"), 3u) << all;  // the second 503 as well
    EXPECT_EQ(count("yelt_desktop::update"), 1u) << all;
}

}  // namespace
}  // namespace yelt::update

// "check_for_update" through the dispatcher, as the page calls it: the exact JSON reply, the
// empty reply of a throttled or failed unforced check, and the text of a failed forced one.

#include "commands/update_commands.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/state/app_state.hpp"
#include "commands/command_dispatcher.hpp"
#include "common/runtime.hpp"
#include "fakes/fake_secret_store.hpp"
#include "fakes/fake_ui_dispatcher.hpp"
#include "fakes/fake_window_host.hpp"
#include "store/settings_store.hpp"
#include "support/command_call.hpp"
#include "support/fake_model_server.hpp"
#include "support/temp_dir.hpp"
#include "update/manifest_signer.hpp"

namespace yelt::commands {
namespace {

using test_support::FakeModelServer;
using test_support::ScriptedResponse;
using update::testing::manifest_json;

// Every field is present with a false or empty value; an unforced check answers this when it is
// throttled with nothing kept, or when it fails.
constexpr std::string_view kEmptyReply =
    R"({"update_available":false,"version":"","notes":"","url":"","announcements":[]})";

class CheckForUpdateTest : public ::testing::Test {
  protected:
    // An AppState over a freshly loaded store, with a default host identity, is registered in the
    // state registry that the dispatcher is given.
    CheckForUpdateTest() {
        auto store = store::load_store(temp_.path() / "data",
                                       std::make_shared<fakes::FakeSecretStore>(), {});
        EXPECT_TRUE(store) << store.error();
        store_ = *store;
        auto [router, inbox] = async::make_unbounded<link::RouterMessage>();
        auto link = std::make_shared<link::LinkState>(nullptr, store_, std::move(router));
        states_->manage(std::make_shared<app::AppState>(
            std::nullopt, store_, nullptr, std::move(link), std::make_shared<brain::TaskSlot>(),
            app::LogicalSize{}));
    }

    // Calls go through the dispatcher by command name with raw JSON arguments, as the page sends
    // them.
    platform::CommandResult call(std::string_view args) {
        return test_support::call_command(dispatcher_, "check_for_update", args);
    }

    test_support::TempDir temp_;
    FakeModelServer server_;
    update::testing::ManifestSigner signer_;
    async::Runtime runtime_{2};
    std::shared_ptr<platform::StateRegistry> states_ = std::make_shared<platform::StateRegistry>();
    std::shared_ptr<store::SettingsStore> store_;
    // Update checks go to the fake server, trust what the test signer signs, and run as version
    // 0.1.0, so a manifest for 0.2.0 counts as an update.
    CommandDispatcher dispatcher_{CommandContext{
        .executor = runtime_.executor(),
        .window = std::make_shared<fakes::FakeWindowHost>(),
        .ui = std::make_shared<fakes::FakeUiDispatcher>(),
        .states = states_,
        .open_url = [](std::string_view) -> std::expected<void, std::string> { return {}; },
        .update = update::UpdateCheckOptions{.base_url = server_.base_url(),
                                             .trust = signer_.trust(),
                                             .running_version = "0.1.0"},
    }};
};

TEST_F(CheckForUpdateTest, RepliesWithTheUpdateInfoAsCompactJsonInFieldOrder) {
    // Notes with a non-ASCII letter, a backslash and quotes, and announcements whose keys come in
    // another order or lack a severity.
    server_.push(
        ScriptedResponse{.body = signer_.envelope(manifest_json(
                             "0.2.0", "https://pelora.example/download", R"(Fixes é \\ \"quotes\")",
                             R"([{"severity":"info","body":"Hello\nthere","title":"Hi","id":"a1"},)"
                             R"({"id":"a2","title":"T","body":"B"}])"))});
    // The reply uses a fixed key order whatever the manifest's order, writes the escapes back as
    // JSON escapes, and gives a missing severity as an empty text.
    EXPECT_EQ(
        call(R"({"force":false})"),
        R"({"update_available":true,"version":"0.2.0","notes":"Fixes é \\ \"quotes\"","url":"https://pelora.example/download","announcements":[)"
        R"({"id":"a1","title":"Hi","body":"Hello\nthere","severity":"info"},)"
        R"({"id":"a2","title":"T","body":"B","severity":""}]})");
    // Within the day an unforced call is answered from the kept manifest, without the network.
    auto again = call(R"({"force":false})");
    ASSERT_TRUE(again.has_value());
    EXPECT_NE(again->find(R"("version":"0.2.0")"), std::string::npos) << *again;
    EXPECT_EQ(server_.request_count(), 1u);
}

TEST_F(CheckForUpdateTest, AFailedForcedCheckAnswersItsTextAndAFailedUnforcedOneTheEmptyReply) {
    server_.push(ScriptedResponse::json(503, "{}"));
    // A forced check that fails answers the HTTP status in its error text.
    EXPECT_EQ(call(R"({"force":true})"),
              std::unexpected(std::string("update check failed: HTTP status 503")));
    // Clearing the last check time lets the next unforced call go to the network instead of being
    // throttled by the forced check just made.
    store::lock_store(*store_)->update_last_check_ms = 0;
    server_.push(ScriptedResponse::json(404, "{}"));
    // An unknown extra argument is ignored, and the 404 gives the empty reply instead of an error.
    EXPECT_EQ(call(R"({"force":false,"extra":1})"), kEmptyReply);
    // Throttled now, and nothing kept: the empty reply without a request.
    EXPECT_EQ(call(R"({"force":false})"), kEmptyReply);
    // Two requests in all: the forced check and the first unforced one.
    EXPECT_EQ(server_.request_count(), 2u);
}

TEST_F(CheckForUpdateTest, AMissingOrMistypedForceRunsNoCheck) {
    // Arguments are checked first: the missing key and the string "true" each fail with their own
    // text, no request is made and the last check time stays 0.
    EXPECT_EQ(call(R"({})"),
              std::unexpected(std::string("invalid args `force` for command `check_for_update`: "
                                          "command check_for_update missing required key force")));
    EXPECT_EQ(call(R"({"force":"true"})"),
              std::unexpected(std::string("invalid args `force` for command `check_for_update`: "
                                          "invalid type: string \"true\", expected a boolean")));
    EXPECT_EQ(server_.request_count(), 0u);
    EXPECT_EQ(store::lock_store(*store_)->update_last_check_ms, 0);
}

}  // namespace
}  // namespace yelt::commands

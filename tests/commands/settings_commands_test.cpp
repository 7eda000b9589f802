// The settings commands against a real settings store in a temporary folder, a credential store in
// memory and a scripted model server: the key never reaches the page, saves round-trip the rest.

#include "commands/settings_commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "fakes/fake_secret_store.hpp"
#include "providers/make_provider.hpp"
#include "providers/yelt_cloud_provider.hpp"
#include "store/keychain.hpp"
#include "store/settings_store.hpp"
#include "support/fake_model_server.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

namespace yelt::commands {
namespace {

using fakes::FakeSecretStore;
using test_support::FakeModelServer;
using test_support::run_async;
using test_support::ScriptedResponse;

// The key contains "SECRET", so the tests can search the page JSON, the saved file and error texts
// for that word to show the key never appears in them.
constexpr std::string_view kKey = "sk-SECRET-4242";

// Each test gets a settings store loaded from a folder under its temporary directory, with an
// in-memory credential store and a fixed host identity.
class SettingsCommandsTest : public test_support::TempDirTest {
  protected:
    SettingsCommandsTest() {
        auto loaded = store::load_store(
            dir(), secrets_,
            {.computer_name = "DESK-1", .user_name = "me", .profile_dir = "/home/me"});
        EXPECT_TRUE(loaded) << loaded.error();
        if (loaded) store_ = *loaded;
        // Provider waits are replaced by a zero-length sleep, so no test is slowed by them.
        options_.sleep = [](std::chrono::milliseconds) {
            return providers::sleep_for(std::chrono::milliseconds(0));
        };
    }

    // The store lives in a "data" subfolder rather than in the temporary directory itself, so a
    // test can remove it and put a file in its place.
    std::filesystem::path dir() const { return temp_.path() / "data"; }
    std::string file_text() const { return test_support::read_file(dir() / "yelt-store.json"); }

    // Both base URLs point at the fake server, the OpenAI-style one under "/v1"; leaving the key
    // as nullopt means the save keeps the key already in effect.
    UiSettingsInput ollama_input(std::optional<std::string> key = std::nullopt) const {
        return UiSettingsInput{.provider = "ollama",
                               .ollama_base_url = server_.base_url(),
                               .ollama_model = "llava:7b",
                               .openai_base_url = server_.base_url() + "/v1",
                               .openai_model = "gpt-test",
                               .openai_api_key = std::move(key),
                               .autopilot = true,
                               .multi_device = true,
                               .relay_url = "wss://relay.example/x"};
    }

    // Each command coroutine is run to completion through run_async before the helper returns.
    std::expected<void, std::string> set(UiSettingsInput input) {
        return run_async(set_settings(store_, std::move(input)));
    }
    UiSettingsView get() { return run_async(get_settings(store_)); }
    std::string get_json() { return ui_settings_view_schema().to_string(get()); }
    std::expected<std::string, std::string> test() {
        return run_async(test_provider(store_, options_));
    }

    FakeModelServer server_;
    std::shared_ptr<FakeSecretStore> secrets_ = std::make_shared<FakeSecretStore>();
    std::shared_ptr<store::SettingsStore> store_;
    providers::ProviderOptions options_;
};

// With nothing saved, the view holds the defaults in a fixed key order, and the key shows only as
// the openai_api_key_set flag.
TEST_F(SettingsCommandsTest, TheViewIsWrittenInOrderWithoutTheKey) {
    EXPECT_EQ(get_json(),
              R"({"provider":"ollama","ollama_base_url":"http://localhost:11434",)"
              R"("ollama_model":"qwen2.5vl:3b","openai_base_url":"https://api.openai.com/v1",)"
              R"("openai_model":"gpt-4o-mini","openai_api_key_set":false,"autopilot":false,)"
              R"("multi_device":false,"relay_url":""})");
}

TEST_F(SettingsCommandsTest, SetThenGetRoundTripsEverythingButTheKey) {
    ASSERT_TRUE(set(ollama_input(std::string(kKey))));
    const std::string base = server_.base_url();
    EXPECT_EQ(get_json(), R"({"provider":"ollama","ollama_base_url":")" + base +
                              R"(","ollama_model":"llava:7b","openai_base_url":")" + base +
                              R"(/v1","openai_model":"gpt-test","openai_api_key_set":true,)"
                              R"("autopilot":true,"multi_device":true,)"
                              R"("relay_url":"wss://relay.example/x"})");
    // The key went to the credential store; neither the page nor the file holds it.
    EXPECT_EQ(secrets_->entry(std::string(store::kApiKeyAccount)), std::string(kKey));
    EXPECT_EQ(get_json().find("SECRET"), std::string::npos);
    EXPECT_EQ(file_text().find("SECRET"), std::string::npos);
    // The file has a space after the colon, unlike the compact page JSON, so the searched text
    // differs.
    EXPECT_NE(file_text().find("\"relay_url\": \"wss://relay.example/x\""), std::string::npos);
}

TEST_F(SettingsCommandsTest, ASealedKeyIsNotSentEitherAndMovesBackWhenTheStoreReturns) {
    // With the credential store failing, the save still succeeds and the key is kept in the file
    // behind an "enc:" prefix, without its text appearing there.
    secrets_->set_mode(FakeSecretStore::Mode::Failing);
    ASSERT_TRUE(set(ollama_input(std::string(kKey))));
    const std::string sealed_file = file_text();
    EXPECT_NE(sealed_file.find("\"openai_api_key\": \"enc:"), std::string::npos) << sealed_file;
    EXPECT_EQ(sealed_file.find("SECRET"), std::string::npos);
    auto view = get();
    EXPECT_TRUE(view.openai_api_key_set);
    EXPECT_EQ(ui_settings_view_schema().to_string(view).find("SECRET"), std::string::npos);

    // Keeping the key (absent) stores the one in effect again: the credential store gets it.
    secrets_->set_mode(FakeSecretStore::Mode::Working);
    // Reloads from the same folder with the first load's host identity, now with a working
    // credential store.
    auto reloaded = store::load_store(dir(), secrets_, store_->host());
    ASSERT_TRUE(reloaded) << reloaded.error();
    store_ = *reloaded;
    // Saving with the key absent writes the key in effect again; it now goes to the credential
    // store and leaves no "enc:" value in the file.
    ASSERT_TRUE(set(ollama_input()));
    EXPECT_EQ(secrets_->entry(std::string(store::kApiKeyAccount)), std::string(kKey));
    EXPECT_EQ(file_text().find("enc:"), std::string::npos) << file_text();
    EXPECT_TRUE(get().openai_api_key_set);
}

TEST_F(SettingsCommandsTest, TheKeyIsKeptRemovedOrBlank) {
    ASSERT_TRUE(set(ollama_input(std::string(kKey))));
    ASSERT_TRUE(set(ollama_input(std::nullopt)));  // absent or null: kept
    EXPECT_TRUE(get().openai_api_key_set);
    EXPECT_EQ(secrets_->entry(std::string(store::kApiKeyAccount)), std::string(kKey));

    // Spaces, a tab and a non-breaking space: the value is saved as given, but the view reports no
    // key set.
    auto blank = ollama_input(" \t\u00a0");  // stored unchanged, but no usable key
    ASSERT_TRUE(set(blank));
    EXPECT_FALSE(get().openai_api_key_set);

    // An empty key removes the credential entry; with the OpenAI-style provider chosen, the test
    // call then fails with the no-key text before any request reaches the server.
    auto openai = ollama_input("");  // empty: removed
    openai.provider = "openai_compat";
    ASSERT_TRUE(set(openai));
    EXPECT_FALSE(get().openai_api_key_set);
    EXPECT_EQ(secrets_->entry(std::string(store::kApiKeyAccount)), std::nullopt);
    EXPECT_EQ(test(), std::unexpected(std::string(providers::kNoApiKey)));
    EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(SettingsCommandsTest, AKeyInALockedKeyringIsNamedNotMissing) {
    auto openai = ollama_input(std::string(kKey));
    openai.provider = "openai_compat";
    ASSERT_TRUE(set(openai));
    // In Locked mode the key is stored but cannot be read, and the test call says so instead of
    // reporting it missing, still sending no request.
    secrets_->set_mode(fakes::FakeSecretStore::Mode::Locked);
    EXPECT_EQ(test(), std::unexpected(std::string("the API key cannot be read: the keyring is "
                                                  "locked; unlock it, then try again")));
    EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(SettingsCommandsTest, AnUnknownProviderChangesNothing) {
    const std::string before = file_text();
    // A different case, a trailing space, a partial name and the empty name: the provider must
    // match exactly.
    for (const char* name : {"Ollama", "ollama ", "openai", ""}) {
        auto input = ollama_input(std::string(kKey));
        input.provider = name;
        EXPECT_EQ(set(input), std::unexpected(unknown_provider_error(name)));
        EXPECT_EQ(unknown_provider_error(name), "unknown provider '" + std::string(name) + "'");
    }
    // Nothing was written, the view is still the defaults and no credential was stored, so a
    // refused provider is caught before the key or the file is touched.
    EXPECT_EQ(file_text(), before);
    EXPECT_EQ(get(), ui_settings_view(ProviderSettings::defaults()));
    EXPECT_EQ(secrets_->entry(std::string(store::kApiKeyAccount)), std::nullopt);
}

TEST_F(SettingsCommandsTest, AFailedSaveAnswersItsTextAndKeepsTheSettingsInMemory) {
    // Removing the data folder and creating a plain file at its path makes creating the folder
    // fail with the system's "Not a directory" text.
    std::filesystem::remove_all(dir());
    std::ofstream(dir()) << "a file where the folder was";
    EXPECT_EQ(set(ollama_input()),
              std::unexpected(std::string("cannot create config dir: Not a directory")));
    // The failed save still left the new settings in memory.
    EXPECT_EQ(get().ollama_model, "llava:7b");
}

TEST_F(SettingsCommandsTest, TheInputReaderTakesObjectsOrArraysAndDefaultsTheOptionalKeys) {
    const auto& schema = ui_settings_input_schema();
    // Unknown keys are ignored, the base URL's spaces are kept as sent, and the missing optional
    // keys take false, an empty text and no key.
    auto minimal =
        schema.from_text(R"({"provider":"ollama","ollama_base_url":"u","ollama_model":"m",)"
                         R"("openai_base_url":" b ","openai_model":"o","unknown":[1]})");
    ASSERT_TRUE(minimal) << minimal.error();
    EXPECT_EQ(minimal->openai_base_url, " b ");
    EXPECT_EQ(minimal->openai_api_key, std::nullopt);
    EXPECT_FALSE(minimal->autopilot);
    EXPECT_FALSE(minimal->multi_device);
    EXPECT_EQ(minimal->relay_url, "");

    auto with_null =
        schema.from_text(R"({"provider":"ollama","ollama_base_url":"u","ollama_model":"m",)"
                         R"("openai_base_url":"b","openai_model":"o","openai_api_key":null})");
    ASSERT_TRUE(with_null);
    EXPECT_EQ(with_null->openai_api_key, std::nullopt);

    // In array form the values follow the field order; the empty sixth element gives a present
    // empty key, distinct from an absent one, which a save takes as removal.
    auto positional = schema.from_text(R"(["yelt_cloud","u","m","b","o",""])");
    ASSERT_TRUE(positional) << positional.error();
    EXPECT_EQ(positional->openai_api_key, std::string());

    // Four elements miss a required field, a repeated key is refused, and a bare number fails with
    // an error naming the expected struct.
    EXPECT_FALSE(schema.from_text(R"(["ollama","u","m","b"])"));
    auto twice = schema.from_text(
        R"({"provider":"ollama","provider":"x","ollama_base_url":"u","ollama_model":"m",)"
        R"("openai_base_url":"b","openai_model":"o"})");
    EXPECT_FALSE(twice);
    auto wrong = schema.from_text("7");
    ASSERT_FALSE(wrong);
    EXPECT_NE(wrong.error().find("struct UiSettingsInput"), std::string::npos) << wrong.error();
}

TEST_F(SettingsCommandsTest, TestProviderShowsTheTrimmedReplyCutTo120Characters) {
    ASSERT_TRUE(set(ollama_input()));
    // Spaces, tabs and newlines around the reply are trimmed away.
    server_.push(ScriptedResponse::ollama_reply("\n  OK \t\n"));
    EXPECT_EQ(test(), std::string("ollama responded: OK"));

    // 500 characters, two bytes each: the cut counts characters.
    std::string long_reply;
    // Each pass adds é, two bytes in UTF-8, and a, one byte; 120 characters are 60 pairs, which is
    // 180 bytes, hence substr(0, 180). The leading space is trimmed before the cut.
    for (int i = 0; i < 250; ++i)
        long_reply += "\u00e9a";
    server_.push(ScriptedResponse::ollama_reply(" " + long_reply));
    auto answer = test();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, "ollama responded: " + long_reply.substr(0, 180));

    // The first request carries the fixed test system and user texts and no images.
    auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].body.find(std::string(kTestSystemText)), std::string::npos);
    EXPECT_NE(requests[0].body.find(std::string(kTestUserText)), std::string::npos);
    EXPECT_EQ(requests[0].body.find("images"), std::string::npos);
}

TEST_F(SettingsCommandsTest, TestProviderAnswersTheFailureText) {
    auto cloud = ollama_input();
    // The cloud provider answers its unavailable text without any request reaching the fake
    // server, as the final count of one shows.
    cloud.provider = "yelt_cloud";
    ASSERT_TRUE(set(cloud));
    EXPECT_EQ(test(), std::unexpected(std::string(providers::kYeltCloudUnavailable)));

    auto openai = ollama_input(std::string(kKey));
    openai.provider = "openai_compat";
    ASSERT_TRUE(set(openai));
    // The error body echoes the key; the answer must keep the status but not the key, and the
    // single request shows the 401 was not retried.
    server_.push(ScriptedResponse::json(401, R"({"error":{"message":"bad key sk-SECRET-4242"}})"));
    auto failed = test();
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().find("401"), std::string::npos) << failed.error();
    EXPECT_EQ(failed.error().find("SECRET"), std::string::npos) << failed.error();
    EXPECT_EQ(server_.request_count(), 1u);
}

}  // namespace
}  // namespace yelt::commands

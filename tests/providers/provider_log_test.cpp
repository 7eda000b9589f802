/*
 * Checks that providers log warnings for rate-limit waits and retries, and that the API key never
 * appears in any log line. The work runs in a forked child. It turns on trace logging into a
 * scratch directory and scripts a fake model server with error responses. It then drives an
 * OpenAI-compatible provider and an Ollama provider against that server, and returns a distinct
 * nonzero code at the first unexpected outcome. The parent joins every log file and searches the
 * text for the expected warnings and for the key prefix.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "common/logging.hpp"
#include "providers/make_provider.hpp"
#include "providers/provider_test_support.hpp"
#include "support/fake_model_server.hpp"
#include "support/forked.hpp"
#include "support/temp_dir.hpp"

namespace yelt::providers {
namespace {

using test_support::ScriptedResponse;

// The key text is also the body of the scripted error responses, so logging either the key or a
// raw response body would leave "sk-secret" in the logs.
constexpr std::string_view kKey = "sk-secret-4242424242";

// The warnings the providers log, and that nothing logged, even at trace level, holds the key.
TEST(ProviderLog, WarnsOnWaitsAndRetriesAndNeverLogsTheKey) {
    test_support::TempDir scratch;
    auto logs = scratch.path() / "logs";
    // The fork keeps the YELT_LOG setting and the started logger out of the test process; 0 means
    // every step passed, and 2 to 5 name the step that did not.
    int rc = test_support::run_forked([&] {
        ::setenv("YELT_LOG", "trace", 1);
        auto guard = log::start_logging(logs);
        if (!guard) return 2;
        boost::asio::io_context io;
        test_support::FakeModelServer server;
        auto sleeps = std::make_shared<testing::SleepLog>();

        ProviderSettings settings = ProviderSettings::defaults();
        settings.provider = "openai_compat";
        settings.openai_base_url = server.base_url();
        auto openai =
            make_provider(settings, crypto::SecretText(kKey), testing::recording_options(sleeps));
        // Retry-After 3 on the 429 is what the expected warning reports as wait_s=3; after the 503
        // and the 401 the call must end without a value, or the child returns 3.
        ScriptedResponse limited = ScriptedResponse::json(429, std::string(kKey));
        limited.headers.emplace_back("Retry-After", "3");
        server.push(limited);
        server.push(ScriptedResponse::json(503, std::string(kKey)));
        server.push(ScriptedResponse::json(401, std::string(kKey)));
        if (testing::run(io, (*openai)->chat({"s", "u", std::nullopt})).has_value()) return 3;

        // A key with a trailing newline; this chat must also end without a value, or the child
        // returns 4.
        auto bad_key = make_provider(settings, crypto::SecretText(std::string(kKey) + "\n"),
                                     testing::recording_options(sleeps));
        if (testing::run(io, (*bad_key)->chat({"s", "u", std::nullopt})).has_value()) return 4;

        settings.provider = "ollama";
        settings.ollama_base_url = server.base_url();
        settings.ollama_model = "m1";
        auto ollama =
            make_provider(settings, crypto::SecretText(), testing::recording_options(sleeps));
        // Two 500s before a good reply give retry warnings attempt=1 and attempt=2 for model m1,
        // and the chat must then succeed.
        server.push(ScriptedResponse::json(500, "x"));
        server.push(ScriptedResponse::json(500, "x"));
        server.push(ScriptedResponse::ollama_reply("ok"));
        if (!testing::run(io, (*ollama)->chat({"s", "u", std::nullopt})).has_value()) return 5;
        guard->release();
        return 0;
    });
    ASSERT_EQ(rc, 0);
    std::string all;
    // Reading every file in the directory keeps the check independent of how the logger names or
    // splits its files.
    for (const auto& entry : std::filesystem::directory_iterator(logs)) {
        all += test_support::read_file(entry.path());
    }
    EXPECT_NE(all.find(" WARN yelt_desktop::providers::openai_compat: rate limited (429); waiting "
                       "for quota window wait_s=3\n"),
              std::string::npos)
        << all;
    EXPECT_NE(all.find(" WARN yelt_desktop::providers::ollama: retrying Ollama request attempt=1 "
                       "model=\"m1\"\n"),
              std::string::npos)
        << all;
    EXPECT_NE(all.find("attempt=2 model=\"m1\"\n"), std::string::npos) << all;
    // Only the prefix is searched, so the key is caught both with and without its trailing
    // newline.
    EXPECT_EQ(all.find("sk-secret"), std::string::npos) << all;
}

}  // namespace
}  // namespace yelt::providers

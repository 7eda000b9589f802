/*
 * Checks how settings turn into a model provider. make_provider takes ProviderSettings, starting
 * from defaults() with some fields overridden, plus a SecretText key, and returns either the
 * provider or an error string. The other tests pin down the default settings, the yelt_cloud
 * provider's fixed refusal, and the shared helpers that cut text, word transport errors, space out
 * retries and name HTTP statuses.
 */
#include "providers/make_provider.hpp"

#include <gtest/gtest.h>

#include "providers/provider_test_support.hpp"
#include "providers/yelt_cloud_provider.hpp"

namespace yelt::providers {
namespace {

TEST(MakeProvider, PicksByExactId) {
    struct Case {
        std::string provider;
        std::string key;
        std::string outcome;  // the name, or the error text
    };
    // Ids match exactly, case and blanks included. For openai_compat, a key made only of
    // whitespace, the ideographic space among it, counts as none, while a padded key is accepted.
    const std::vector<Case> cases = {
        {"ollama", "", "ollama"},
        {"openai_compat", " k ", "openai_compat"},
        {"openai_compat", " \t\n\u3000", "no API key configured — set one in Settings"},
        {"openai_compat", "", "no API key configured — set one in Settings"},
        {"yelt_cloud", "", "yelt_cloud"},
        {"Ollama", "", "unknown provider 'Ollama'"},
        {" ollama", "", "unknown provider ' ollama'"},
        {"", "", "unknown provider ''"},
    };
    for (const auto& c : cases) {
        ProviderSettings settings = ProviderSettings::defaults();
        settings.provider = c.provider;
        auto made = make_provider(settings, crypto::SecretText(c.key));
        // Folds both outcomes into one string: the provider's name, or the error text.
        EXPECT_EQ(made ? std::string((*made)->name()) : made.error(), c.outcome) << c.provider;
    }
}

TEST(MakeProvider, DefaultsTalkToLocalOllama) {
    ProviderSettings settings = ProviderSettings::defaults();
    EXPECT_EQ(settings.provider, "ollama");
    EXPECT_EQ(settings.ollama_base_url, "http://localhost:11434");
    EXPECT_EQ(settings.ollama_model, "qwen2.5vl:3b");
    EXPECT_EQ(settings.openai_base_url, "https://api.openai.com/v1");
    EXPECT_EQ(settings.openai_model, "gpt-4o-mini");
    EXPECT_EQ(settings.openai_api_key, "");
    EXPECT_FALSE(settings.autopilot);
    EXPECT_FALSE(settings.multi_device);
    EXPECT_EQ(settings.relay_url, "");
}

TEST(YeltCloud, AlwaysDeclines) {
    ProviderSettings settings = ProviderSettings::defaults();
    settings.provider = "yelt_cloud";
    // Building yelt_cloud succeeds; the refusal comes from every chat call, with or without
    // request content.
    auto made = make_provider(settings, crypto::SecretText());
    ASSERT_TRUE(made.has_value());
    boost::asio::io_context io;
    for (auto request : {ModelRequest{}, ModelRequest{"s", "u", "QUJD"}}) {
        auto result = testing::run(io, (*made)->chat(request));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().display(), kYeltCloudUnavailable);
        // The error carries no AppError, unlike the openai_compat parse failures.
        EXPECT_EQ(result.error().app_error(), nullptr);
    }
}

TEST(ProviderHelpers, TruncateChars) {
    struct Case {
        std::string text;
        std::size_t limit;
        std::string out;
    };
    // The limit counts characters, not bytes: the 3-byte euro sign and the 4-byte emoji each count
    // once. '...' is added only when something was cut, so an empty text stays empty even at limit
    // 0.
    const std::vector<Case> cases = {
        {"abcdef", 3, "abc..."},
        {"abc", 3, "abc"},
        {"ab\u20accd", 3, "ab\u20ac..."},
        {"ab\u20accd", 2, "ab..."},
        {"abc", 0, "..."},
        {"", 0, ""},
        {"\U0001F600x", 1, "\U0001F600..."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(truncate_chars(c.text, c.limit), c.out) << c.text;
}

TEST(ProviderHelpers, ErrorTextsAndBackoff) {
    using Kind = TransportError::Kind;
    // Without a URL the text is kept whole. With a URL, only the part before the first colon is
    // kept and the URL's host is appended, or 'provider' when the URL cannot be parsed.
    EXPECT_EQ(provider_error_text({Kind::Connect, "no route: at all", ""}), "no route: at all");
    EXPECT_EQ(
        provider_error_text({Kind::Connect, "Failed to connect: refused", "http://h.example:1/x"}),
        "Failed to connect (host: h.example)");
    EXPECT_EQ(provider_error_text({Kind::Send, "no colon", "not a url"}),
              "no colon (host: provider)");
    EXPECT_EQ(map_request_error({Kind::Timeout, "slow: x", "http://a.example"}).display(),
              "request timed out: slow (host: a.example)");
    EXPECT_EQ(map_request_error({Kind::Build, "bad", ""}).display(), "network error: bad");

    using std::chrono::milliseconds;
    // 400 ms times three per attempt, capped at 5000: 400, 1200, 3600, then 10800 is capped to
    // 5000.
    EXPECT_EQ(retry_backoff_delay(0), milliseconds(400));
    EXPECT_EQ(retry_backoff_delay(1), milliseconds(1200));
    EXPECT_EQ(retry_backoff_delay(2), milliseconds(3600));
    EXPECT_EQ(retry_backoff_delay(3), milliseconds(5000));
    EXPECT_EQ(retry_backoff_delay(60), milliseconds(5000));

    EXPECT_EQ(status_text(503), "503 Service Unavailable");
    EXPECT_EQ(status_text(401), "401 Unauthorized");
    EXPECT_EQ(status_text(299), "299 <unknown status code>");
}

}  // namespace
}  // namespace yelt::providers

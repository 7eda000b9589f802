// Secret arguments leave the command's arguments as they are read: the texts there are overwritten
// and the secret lives on only in its wiping buffer.

#include "commands/secret_args.hpp"

#include <gtest/gtest.h>

#include "common/json_reader.hpp"

namespace yelt::commands {
namespace {

// Parses the JSON text and records a non-fatal failure naming the text if it does not parse, then
// returns an empty value, so the test goes on and fails at its comparisons instead of stopping.
json::Value parsed(std::string_view text) {
    auto value = json::parse(text);
    EXPECT_TRUE(value) << text;
    return value ? std::move(*value) : json::Value();
}

TEST(SecretText, TakingOverwritesTheWholeSourceBuffer) {
    // A short text and one of 100 characters, so both a small and a large string buffer are
    // checked.
    for (std::string text : {std::string("short"), std::string(100, 'k')}) {
        const std::string expected = text;
        // Pointer and capacity are captured before the take, so the loop below can read back the
        // very storage the secret occupied.
        const char* buffer = text.data();
        const std::size_t capacity = text.capacity();
        auto secret = crypto::SecretText::take(text);
        EXPECT_EQ(secret.view(), expected);
        EXPECT_TRUE(text.empty());
        // The unchanged pointer shows the string kept its storage, which is what makes reading
        // buffer below valid.
        EXPECT_EQ(text.data(), buffer);
        // Every byte up to the old capacity must be zero, not only the bytes of the text.
        for (std::size_t i = 0; i < capacity; ++i)
            ASSERT_EQ(buffer[i], '\0') << i;
    }
}

TEST(SecretArgs, ThePasswordIsMovedOutOfTheArguments) {
    auto args = parsed(R"({"password":"hunter22"})");
    auto taken = take_secret_arg("unlock_pairing", args, "password");
    ASSERT_TRUE(taken && *taken);
    EXPECT_EQ((*taken)->view(), "hunter22");
    // The key stays in the arguments with an empty string; only its text is taken.
    EXPECT_EQ(args, parsed(R"({"password":""})"));

    // A missing key and an explicit null both succeed with no secret, unlike a wrong type, which
    // fails.
    for (const char* absent : {"{}", R"({"password":null})"}) {
        auto none = parsed(absent);
        auto read = take_secret_arg("clear_history", none, "password");
        ASSERT_TRUE(read) << absent;
        EXPECT_FALSE(*read) << absent;
    }
    auto number = parsed(R"({"password":5})");
    auto refused = take_secret_arg("unlock_pairing", number, "password");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("invalid type"), std::string::npos) << refused.error();
}

TEST(SecretArgs, TheApiKeyIsMovedOutOfBothFormsOfTheSettings) {
    struct Case {
        const char* settings;
        std::optional<std::string> key;
        const char* left;
    };
    // The array form carries the key as its sixth element; a null or missing key yields no secret
    // and leaves the settings exactly as they were.
    const Case cases[] = {
        {R"({"provider":"openai_compat","openai_api_key":"sk-secret"})", "sk-secret",
         R"({"provider":"openai_compat","openai_api_key":""})"},
        {R"({"provider":"ollama","openai_api_key":null})", std::nullopt,
         R"({"provider":"ollama","openai_api_key":null})"},
        {R"({"provider":"ollama"})", std::nullopt, R"({"provider":"ollama"})"},
        {R"(["openai_compat","u","m","o","g","sk-secret",true])", "sk-secret",
         R"(["openai_compat","u","m","o","g","",true])"},
        {R"(["ollama","u","m","o","g"])", std::nullopt, R"(["ollama","u","m","o","g"])"},
    };
    for (const auto& c : cases) {
        auto settings = parsed(c.settings);
        auto key = take_settings_api_key(settings);
        EXPECT_EQ(key ? std::optional<std::string>(key->view()) : std::nullopt, c.key)
            << c.settings;
        EXPECT_EQ(settings, parsed(c.left)) << c.settings;
    }
}

}  // namespace
}  // namespace yelt::commands

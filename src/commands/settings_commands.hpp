#pragma once
// The settings drawer's commands: read the provider settings without the API key, save them
// (a new key, the old one kept, or none), and check the provider with one short question.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/awaitable.hpp"
#include "common/json_record.hpp"
#include "common/provider_settings.hpp"
#include "common/secret_bytes.hpp"
#include "providers/provider_helpers.hpp"

namespace yelt::store {
class SettingsStore;
}

namespace yelt::commands {

inline constexpr std::string_view kTestSystemText =
    "You are a connectivity test. Reply with the single word OK.";
inline constexpr std::string_view kTestUserText = "Reply with the single word OK.";
// The most characters of the model's reply that "test_provider" shows.
inline constexpr std::size_t kTestReplyChars = 120;

// What the page may see of the provider settings: whether a key is saved, never the key.
struct UiSettingsView {
    std::string provider;
    std::string ollama_base_url;
    std::string ollama_model;
    std::string openai_base_url;
    std::string openai_model;
    bool openai_api_key_set = false;
    bool autopilot = false;
    bool multi_device = false;
    std::string relay_url;

    friend bool operator==(const UiSettingsView&, const UiSettingsView&) = default;
};

// The settings the page saves. Texts are kept exactly as they arrive.
struct UiSettingsInput {
    std::string provider;
    std::string ollama_base_url;
    std::string ollama_model;
    std::string openai_base_url;
    std::string openai_model;
    // None: keep the key in effect; empty: remove it; else the new key.
    std::optional<std::string> openai_api_key;
    bool autopilot = false;
    bool multi_device = false;
    std::string relay_url;
};

[[nodiscard]] const json::RecordSchema<UiSettingsView>& ui_settings_view_schema();
// Reads an object or an array of the values in field order (the first five required).
[[nodiscard]] const json::RecordSchema<UiSettingsInput>& ui_settings_input_schema();

// The view of a settings snapshot whose key is resolved; the key itself is dropped.
[[nodiscard]] UiSettingsView ui_settings_view(const ProviderSettings& settings);

// "unknown provider '{}'" with the name as sent.
[[nodiscard]] std::string unknown_provider_error(std::string_view provider);

// Never fails: a credential store that cannot be read counts as no key.
[[nodiscard]] asio::awaitable<UiSettingsView> get_settings(
    std::shared_ptr<store::SettingsStore> store);

// Stores the input and saves the file. A refused provider name changes nothing; a failed save
// leaves the new settings in effect in memory and answers the save's error text.
[[nodiscard]] asio::awaitable<std::expected<void, std::string>> set_settings(
    std::shared_ptr<store::SettingsStore> store, UiSettingsInput input);
// The same with the API key read apart (it overrides input.openai_api_key when given).
[[nodiscard]] asio::awaitable<std::expected<void, std::string>> set_settings(
    std::shared_ptr<store::SettingsStore> store, UiSettingsInput input,
    std::optional<crypto::SecretText> key);

// "{provider} responded: {reply}" with the trimmed reply cut to 120 characters; else the text of
// why the provider could not be built or the chat failed. `options` are the product's unless a
// test shortens them.
[[nodiscard]] asio::awaitable<std::expected<std::string, std::string>> test_provider(
    std::shared_ptr<store::SettingsStore> store, providers::ProviderOptions options = {});

}  // namespace yelt::commands

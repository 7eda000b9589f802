/*
 * Reads and saves the provider settings for the settings drawer and runs the provider check.
 * set_settings first pulls the key out of the input, then checks the provider name. It then runs
 * store_settings_blocking through run_blocking and saves the file. get_settings and test_provider
 * read a provider snapshot through run_blocking too, taking the key from that snapshot. The page's
 * view never carries the key, only whether a non-blank one exists.
 */
#include "commands/settings_commands.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "common/run_blocking.hpp"
#include "common/text.hpp"
#include "providers/make_provider.hpp"
#include "providers/model_provider.hpp"
#include "store/secrets.hpp"
#include "store/settings_store.hpp"

namespace yelt::commands {

using json::field;

const json::RecordSchema<UiSettingsView>& ui_settings_view_schema() {
    static const json::RecordSchema<UiSettingsView> schema{
        "struct UiSettingsView",
        {
            field("provider", &UiSettingsView::provider),
            field("ollama_base_url", &UiSettingsView::ollama_base_url),
            field("ollama_model", &UiSettingsView::ollama_model),
            field("openai_base_url", &UiSettingsView::openai_base_url),
            field("openai_model", &UiSettingsView::openai_model),
            field("openai_api_key_set", &UiSettingsView::openai_api_key_set),
            field("autopilot", &UiSettingsView::autopilot),
            field("multi_device", &UiSettingsView::multi_device),
            field("relay_url", &UiSettingsView::relay_url),
        }};
    return schema;
}

const json::RecordSchema<UiSettingsInput>& ui_settings_input_schema() {
    // autopilot, multi_device and relay_url may be absent; they then take their defaults of false,
    // false and an empty text.
    static const json::RecordSchema<UiSettingsInput> schema{
        "struct UiSettingsInput",
        {
            field("provider", &UiSettingsInput::provider),
            field("ollama_base_url", &UiSettingsInput::ollama_base_url),
            field("ollama_model", &UiSettingsInput::ollama_model),
            field("openai_base_url", &UiSettingsInput::openai_base_url),
            field("openai_model", &UiSettingsInput::openai_model),
            field("openai_api_key", &UiSettingsInput::openai_api_key),
            field("autopilot", &UiSettingsInput::autopilot).or_default(),
            field("multi_device", &UiSettingsInput::multi_device).or_default(),
            field("relay_url", &UiSettingsInput::relay_url).or_default(),
        }};
    return schema;
}

// Here openai_api_key_set reflects only the settings' own key field. get_settings overwrites it
// with the snapshot's key. A key made only of spaces counts as unset.
UiSettingsView ui_settings_view(const ProviderSettings& settings) {
    return UiSettingsView{
        .provider = settings.provider,
        .ollama_base_url = settings.ollama_base_url,
        .ollama_model = settings.ollama_model,
        .openai_base_url = settings.openai_base_url,
        .openai_model = settings.openai_model,
        .openai_api_key_set = !text::trim(settings.openai_api_key).empty(),
        .autopilot = settings.autopilot,
        .multi_device = settings.multi_device,
        .relay_url = settings.relay_url,
    };
}

std::string unknown_provider_error(std::string_view provider) {
    return fmt::format("unknown provider '{}'", provider);
}

namespace {

// Exactly three names are accepted, compared byte for byte.
bool known_provider(std::string_view name) {
    return name == providers::kOpenAiCompat || name == providers::kYeltCloud ||
           name == providers::kOllama;
}

// The credential-store work of a save, in order: the key to keep (read before the fields
// change), the fields, then the key. The lock is held only while the fields are written.
void store_settings_blocking(store::SettingsStore& store, UiSettingsInput input,
                             std::optional<crypto::SecretText> key) {
    // No key means the page asked to keep the current one.
    if (!key) {
        // Keeping the key in effect: when none can be read (a failing credential store reads as
        // none), the key's state is left exactly as it is rather than turned into a removal.
        crypto::SecretText current = store::provider_snapshot(store).api_key;
        // If the current key is empty, key stays none, so the field is not cleared below and
        // set_provider_api_key is not called.
        if (!current.empty()) key = std::move(current);
    }
    {
        auto data = store::lock_store(store);
        auto& provider = data->provider;
        provider.provider = std::move(input.provider);
        provider.ollama_base_url = std::move(input.ollama_base_url);
        provider.ollama_model = std::move(input.ollama_model);
        provider.openai_base_url = std::move(input.openai_base_url);
        provider.openai_model = std::move(input.openai_model);
        // The plain field in the settings data is emptied whenever a key is about to be written
        // through set_provider_api_key.
        if (key) provider.openai_api_key.clear();
        provider.relay_url = std::move(input.relay_url);
        provider.autopilot = input.autopilot;
        provider.multi_device = input.multi_device;
    }
    // Runs after the lock is released. An empty key is the page's removal request and is passed on
    // as an empty view.
    if (key) store::set_provider_api_key(store, key->view());
}

}  // namespace

asio::awaitable<UiSettingsView> get_settings(std::shared_ptr<store::SettingsStore> store) {
    auto read = [store] {
        store::ProviderSnapshot snapshot = store::provider_snapshot(*store);
        UiSettingsView view = ui_settings_view(snapshot.settings);
        // The snapshot's key decides, not the field from ui_settings_view.
        view.openai_api_key_set = !text::trim(snapshot.api_key.view()).empty();
        return view;
    };
    co_return co_await async::run_blocking(std::move(read));
}

asio::awaitable<std::expected<void, std::string>> set_settings(
    std::shared_ptr<store::SettingsStore> store, UiSettingsInput input) {
    // With no separate key, input.openai_api_key alone decides what happens to the key.
    co_return co_await set_settings(std::move(store), std::move(input), std::nullopt);
}

asio::awaitable<std::expected<void, std::string>> set_settings(
    std::shared_ptr<store::SettingsStore> store, UiSettingsInput input,
    std::optional<crypto::SecretText> key) {
    // The key leaves the plain input at once.
    if (input.openai_api_key) {
        // The text is moved into a wiping buffer. If a separate key was given, this one is dropped
        // and the separate key wins.
        auto given = crypto::SecretText::take(*input.openai_api_key);
        if (!key) key = std::move(given);
        input.openai_api_key.reset();
    }
    // Checked only after the key has left the input, so a refused name stores nothing and leaves
    // no plain copy in input.
    if (!known_provider(input.provider))
        co_return std::unexpected(unknown_provider_error(input.provider));
    auto job = [store, input = std::move(input), key = std::move(key)]() mutable {
        store_settings_blocking(*store, std::move(input), std::move(key));
    };
    co_await async::run_blocking(std::move(job));
    // The memory change has already happened, so a failed save returns its text with the new
    // settings still in effect.
    co_return co_await store::save_store(store);
}

asio::awaitable<std::expected<std::string, std::string>> test_provider(
    std::shared_ptr<store::SettingsStore> store, providers::ProviderOptions options) {
    auto read = [store] { return store::provider_snapshot(*store); };
    // Held in an optional so that reset can drop the snapshot, and the key text in it, before the
    // chat is awaited.
    std::optional<store::ProviderSnapshot> snapshot(co_await async::run_blocking(std::move(read)));
    auto provider = providers::make_provider(snapshot->settings, snapshot->api_key, options,
                                             snapshot->key_unreadable);
    snapshot.reset();  // the provider has its own copy
    if (!provider) co_return std::unexpected(std::move(provider).error());

    providers::ModelRequest question;
    question.system = std::string(kTestSystemText);
    question.user = std::string(kTestUserText);
    auto reply = co_await (*provider)->chat(std::move(question));
    // The chat error's display text becomes the reply.
    if (!reply) co_return std::unexpected(reply.error().display());
    // A reply of "  OK\n" is shown as "OK". A 200-character reply keeps only its first 120
    // characters.
    std::string_view shown = text::cut_chars(text::trim(*reply), kTestReplyChars);
    co_return fmt::format("{} responded: {}", (*provider)->name(), shown);
}

}  // namespace yelt::commands

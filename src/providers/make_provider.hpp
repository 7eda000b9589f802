#pragma once
// Turns a snapshot of the provider settings into a provider.

#include <expected>
#include <memory>
#include <string>

#include "common/provider_settings.hpp"
#include "common/secret_bytes.hpp"
#include "providers/model_provider.hpp"
#include "providers/provider_helpers.hpp"

namespace yelt::providers {

inline constexpr std::string_view kNoApiKey = "no API key configured — set one in Settings";
// Followed by why the key kept in the credential store cannot be read now.
inline constexpr std::string_view kApiKeyUnreadable = "the API key cannot be read";

// The key is held apart (`settings.openai_api_key` is not used), so that no plain copy of it is
// made on the way. Without a key, `key_unreadable` says why a stored one cannot be read (a locked
// keyring), so that the failure names that instead of a key never set. Fails only for
// "openai_compat" without a key and for an unknown provider id. `options` are the product's
// unless a test shortens them.
[[nodiscard]] std::expected<std::unique_ptr<ModelProvider>, std::string> make_provider(
    const ProviderSettings& settings, const crypto::SecretText& api_key,
    const ProviderOptions& options = {}, std::string_view key_unreadable = {});

}  // namespace yelt::providers

/*
 * Maps the settings' provider id to a provider object. The network providers get their base URL
 * without trailing slashes, an HTTP client built from `options.http`, and the sleep function. The
 * cloud provider gets none of these. An unknown id, or "openai_compat" with a blank key, becomes
 * an error message.
 */
#include "providers/make_provider.hpp"

#include <fmt/format.h>

#include "common/text.hpp"
#include "providers/ollama_provider.hpp"
#include "providers/openai_compat_provider.hpp"
#include "providers/yelt_cloud_provider.hpp"

namespace yelt::providers {
namespace {

std::string without_trailing_slashes(std::string url) {
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    return url;
}

}  // namespace

std::expected<std::unique_ptr<ModelProvider>, std::string> make_provider(
    const ProviderSettings& settings, const crypto::SecretText& api_key,
    const ProviderOptions& options, std::string_view key_unreadable) {
    // A sleep supplied in the options wins; otherwise the real `sleep_for` is used.
    Sleep sleep = options.sleep ? options.sleep : Sleep(&sleep_for);
    if (settings.provider == kOllama) {
        return std::make_unique<OllamaProvider>(without_trailing_slashes(settings.ollama_base_url),
                                                settings.ollama_model,
                                                build_http_client(options.http), std::move(sleep));
    }
    if (settings.provider == kOpenAiCompat) {
        // A key of only whitespace counts as missing, and a given unreadable reason is reported
        // instead of the never-set message.
        if (text::trim(api_key.view()).empty()) {
            if (!key_unreadable.empty())
                return std::unexpected(fmt::format("{}: {}", kApiKeyUnreadable, key_unreadable));
            return std::unexpected(std::string(kNoApiKey));
        }
        return std::make_unique<OpenAiCompatProvider>(
            without_trailing_slashes(settings.openai_base_url), api_key.clone(),
            settings.openai_model, build_http_client(options.http), std::move(sleep));
    }
    if (settings.provider == kYeltCloud) return std::make_unique<YeltCloudProvider>();
    return std::unexpected(fmt::format("unknown provider '{}'", settings.provider));
}

}  // namespace yelt::providers

#pragma once
// The provider for services that speak the OpenAI-compatible chat-completions protocol.

#include <chrono>
#include <string>
#include <string_view>

#include "common/secret_bytes.hpp"
#include "providers/http_client.hpp"
#include "providers/model_provider.hpp"
#include "providers/provider_helpers.hpp"

namespace yelt::providers {

class OpenAiCompatProvider final : public ModelProvider {
  public:
    // `base_url` without trailing '/'. The key is copied out of its wiping buffer only into the
    // header of each request, which is held in wiping memory too.
    OpenAiCompatProvider(std::string base_url, crypto::SecretText api_key, std::string model,
                         HttpClient client, Sleep sleep);

    [[nodiscard]] std::string_view name() const override { return kOpenAiCompat; }
    [[nodiscard]] boost::asio::awaitable<ChatResult> chat(ModelRequest request) const override;

  private:
    std::string base_url_;
    crypto::SecretText api_key_;
    std::string model_;
    HttpClient client_;
    Sleep sleep_;
};

// The wait a 429 reply asks for through its Retry-After value (nullptr: no header): 1 to 25 s,
// 13 s when absent or not a number.
[[nodiscard]] std::chrono::seconds rate_limit_wait(const std::string* retry_after);

}  // namespace yelt::providers

#pragma once
// The provider for an Ollama server's chat endpoint (by default the local one).

#include <string>
#include <string_view>

#include "providers/http_client.hpp"
#include "providers/model_provider.hpp"
#include "providers/provider_helpers.hpp"

namespace yelt::providers {

class OllamaProvider final : public ModelProvider {
  public:
    // `base_url` without trailing '/'.
    OllamaProvider(std::string base_url, std::string model, HttpClient client, Sleep sleep);

    [[nodiscard]] std::string_view name() const override { return kOllama; }
    [[nodiscard]] boost::asio::awaitable<ChatResult> chat(ModelRequest request) const override;

  private:
    std::string base_url_;
    std::string model_;
    HttpClient client_;
    Sleep sleep_;
};

}  // namespace yelt::providers

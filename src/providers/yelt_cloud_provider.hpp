#pragma once
// The placeholder for a cloud service that does not exist yet: every chat fails with a fixed text.

#include <string_view>

#include "providers/model_provider.hpp"

namespace yelt::providers {

inline constexpr std::string_view kYeltCloudUnavailable =
    "Yelt Cloud is not yet available. Choose Ollama (local) or your own API key in Settings.";

class YeltCloudProvider final : public ModelProvider {
  public:
    [[nodiscard]] std::string_view name() const override { return kYeltCloud; }
    [[nodiscard]] boost::asio::awaitable<ChatResult> chat(ModelRequest request) const override;
};

}  // namespace yelt::providers

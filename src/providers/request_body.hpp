#pragma once
// The exact request bodies of the two chat protocols, written compactly.

#include <string>
#include <string_view>

#include "providers/model_provider.hpp"

namespace yelt::providers {

// Chat-completions: keys in ascending byte order at every level, the screenshot as an image part.
[[nodiscard]] std::string openai_request_body(std::string_view model, const ModelRequest& request);

// Ollama chat: keys in the protocol's own order, the screenshot in the user message's "images".
[[nodiscard]] std::string ollama_request_body(std::string_view model, const ModelRequest& request);

}  // namespace yelt::providers

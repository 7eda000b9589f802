#pragma once
// Readers of the two chat reply formats. They read only the fields the providers use, refuse a
// listed field given twice, and ignore every other field.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace yelt::providers {

// A chat-completions reply: the first choice's content (nullopt when there is no choice, or its
// content is null or missing), or the reader's message.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> decode_chat_completion(
    std::string_view body);

// An Ollama chat reply: the message's content, or the reader's message.
[[nodiscard]] std::expected<std::string, std::string> decode_ollama_chat(std::string_view body);

}  // namespace yelt::providers

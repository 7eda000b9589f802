#pragma once
// The one way the rest of the program asks a vision language model for a reply: a prompt, the
// provider interface, and the failure a chat call can end with.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "common/app_error.hpp"

namespace yelt::providers {

// The provider ids as written in the settings.
inline constexpr std::string_view kOllama = "ollama";
inline constexpr std::string_view kOpenAiCompat = "openai_compat";
inline constexpr std::string_view kYeltCloud = "yelt_cloud";

struct ModelRequest {
    std::string system;
    std::string user;
    // Base64 (standard alphabet) of a JPEG screenshot; absent for text-only prompts.
    std::optional<std::string> image_b64;
};

// The failure of a chat call: an AppError from the network providers, or a plain message, shown
// without any prefix.
class ChatError {
  public:
    ChatError(AppError error) : error_(std::move(error)) {}
    static ChatError message(std::string text) { return ChatError(std::move(text)); }

    // The text callers show: the AppError's display text, or the plain message alone.
    [[nodiscard]] std::string display() const;
    // The AppError held, or nullptr for a plain message.
    [[nodiscard]] const AppError* app_error() const { return std::get_if<AppError>(&error_); }

  private:
    explicit ChatError(std::string text) : error_(std::move(text)) {}

    std::variant<AppError, std::string> error_;
};

using ChatResult = std::expected<std::string, ChatError>;

// A provider keeps nothing between calls; one provider may serve several chat calls at a time.
class ModelProvider {
  public:
    virtual ~ModelProvider() = default;

    // The provider's id as written in the settings.
    [[nodiscard]] virtual std::string_view name() const = 0;

    // One chat call: the model's reply text exactly as the server sent it (not trimmed, possibly
    // empty), or the failure. The provider must outlive the call. Cancelling the awaiting coroutine
    // (through its cancellation slot) abandons the HTTP request in flight and closes its
    // connection.
    [[nodiscard]] virtual boost::asio::awaitable<ChatResult> chat(ModelRequest request) const = 0;
};

}  // namespace yelt::providers

/*
 * Sends one chat request to an Ollama server's /api/chat endpoint and turns the reply into a
 * ChatResult, retrying failures that may pass. The request body is built once and resent on each
 * attempt, and every attempt after the first first waits for a back-off through the injected
 * Sleep. Retryable transport failures, 429 and 5xx statuses go round the loop again, keeping the
 * latest failure text so the final error can quote it; any other failure returns at once. A 2xx
 * reply goes to decode_ollama_chat, and an unreadable or undecodable body becomes a provider
 * error.
 */
#include "providers/ollama_provider.hpp"

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/text.hpp"
#include "providers/reply_decoder.hpp"
#include "providers/request_body.hpp"

namespace asio = boost::asio;

namespace yelt::providers {
namespace {

constexpr std::string_view kTarget = "yelt_desktop::providers::ollama";
// The loop returns the saved error when the counter reaches this value, so at most three requests
// go out.
constexpr unsigned kMaxAttempts = 3;
// The most bytes of a failing reply body that the error text quotes, cut at a character boundary
// by truncate_chars.
constexpr std::size_t kErrorBodyLimit = 300;
constexpr std::string_view kBodyTooLarge = "body larger than 8 MiB";

}  // namespace

OllamaProvider::OllamaProvider(std::string base_url, std::string model, HttpClient client,
                               Sleep sleep)
    : base_url_(std::move(base_url)),
      model_(std::move(model)),
      client_(std::move(client)),
      sleep_(std::move(sleep)) {}

asio::awaitable<ChatResult> OllamaProvider::chat(ModelRequest request) const {
    const std::string url = base_url_ + "/api/chat";
    const std::string body = ollama_request_body(model_, request);
    std::string last_error;
    // attempt counts the sends already made. Checking it at the top means every `continue` from a
    // retryable case passes this test before sending again.
    for (unsigned attempt = 0;; ++attempt) {
        if (attempt == kMaxAttempts) {
            co_return std::unexpected(ChatError(AppError::provider(fmt::format(
                "Ollama unavailable after {} attempts — {}", kMaxAttempts, last_error))));
        }
        if (attempt > 0) {
            // The delay index is attempt - 1: retry_backoff_delay(0) = 400 ms before the second
            // send, and retry_backoff_delay(1) = 1200 ms before the third.
            auto pause = sleep_(retry_backoff_delay(attempt - 1));
            co_await std::move(pause);
            log::warn(kTarget, "retrying Ollama request",
                      {log::value("attempt", attempt), log::text("model", model_)});
        }
        HttpRequest http;
        http.url = url;
        // The header and body are set again on every pass because each HttpRequest is moved into
        // send.
        http.headers.push_back({"Content-Type", crypto::SecretText("application/json")});
        http.body = body;
        auto sent = co_await client_.send(std::move(http));

        if (!sent) {
            last_error =
                fmt::format("Ollama request failed ({}): {}", url, sent.error().description);
            // Only timeout, connect and send failures retry. Any other failure is mapped by
            // map_request_error into a Timeout or Http error that names the host rather than the
            // URL.
            if (is_retryable(sent.error())) continue;
            co_return std::unexpected(ChatError(map_request_error(std::move(sent).error())));
        }
        if (sent->status >= 200 && sent->status <= 299) {
            // A 2xx whose body could not be read is not retried. A too-large body is reported with
            // the fixed text rather than the client's description.
            if (sent->body_error) {
                std::string why = sent->body_error->too_large ? std::string(kBodyTooLarge)
                                                              : sent->body_error->description;
                co_return std::unexpected(
                    ChatError(AppError::provider(fmt::format("bad Ollama response: {}", why))));
            }
            auto decoded = decode_ollama_chat(sent->body);
            if (!decoded) {
                co_return std::unexpected(ChatError(
                    AppError::provider(fmt::format("bad Ollama response: {}", decoded.error()))));
            }
            co_return std::move(*decoded);
        }
        // An unreadable body is quoted as empty. Otherwise it is made valid UTF-8 before
        // truncate_chars cuts it.
        std::string reply = sent->body_error ? std::string() : text::to_valid_utf8(sent->body);
        last_error =
            fmt::format("Ollama returned {}: {} (is Ollama running and is model '{}' pulled?)",
                        status_text(sent->status), truncate_chars(reply, kErrorBodyLimit), model_);
        // Only 429 and 5xx retry. For example, a 404 for an unknown model returns at once with the
        // text built above.
        if (sent->status == 429 || (sent->status >= 500 && sent->status <= 599)) continue;
        co_return std::unexpected(ChatError(AppError::provider(last_error)));
    }
}

}  // namespace yelt::providers

/*
 * Sends chat requests to an OpenAI-compatible /chat/completions endpoint with a bearer key and
 * decodes the first choice's content. The loop keeps two separate budgets: 429 replies sleep for
 * the server's Retry-After (through rate_limit_wait) up to eight times without using an attempt,
 * while retryable transport failures and 5xx statuses count toward three attempts with growing
 * back-off between them. Error texts built from server or transport output go through `clean`,
 * which redacts the key both as given and trimmed. A reply with no choice or no string content is
 * refused as a provider error.
 */
#include "providers/openai_compat_provider.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/text.hpp"
#include "providers/reply_decoder.hpp"
#include "providers/request_body.hpp"

namespace asio = boost::asio;

namespace yelt::providers {
namespace {

constexpr std::string_view kTarget = "yelt_desktop::providers::openai_compat";
constexpr unsigned kMaxAttempts = 3;
// Counted apart from kMaxAttempts, so waiting out a quota window does not use up retries.
constexpr unsigned kMaxWaits = 8;
constexpr std::size_t kErrorBodyLimit = 300;
// The most bytes of a 429 body quoted in the final rate-limit error.
constexpr std::size_t kRateLimitBodyLimit = 200;
constexpr std::string_view kBodyTooLarge = "body larger than 8 MiB";

// The body of a failing status as text; a body that could not be read counts as empty.
std::string error_body(const HttpResponse& response) {
    // A body that failed to read may be partial, so none of it is quoted.
    if (response.body_error) return {};
    return text::to_valid_utf8(response.body);
}

// A decimal floating-point number, as a whole text: sign, fraction, exponent, infinity and NaN.
std::optional<double> parse_decimal(std::string_view s) {
    // from_chars accepts a leading '-' but not '+', so one '+' is stripped by hand. A second sign
    // after it, as in "+-1" or "++1", is refused.
    if (s.starts_with('+')) {
        s.remove_prefix(1);
        if (s.starts_with('-') || s.starts_with('+')) return std::nullopt;
    }
    // Refusing '(' keeps out NaN forms with a payload such as "nan(1)", which from_chars would
    // otherwise accept.
    if (s.empty() || s.find('(') != std::string_view::npos) return std::nullopt;
    double value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // Trailing text or a value out of double's range fails. For example, "10s" stops before 's'
    // and gives nullopt.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

}  // namespace

std::chrono::seconds rate_limit_wait(const std::string* retry_after) {
    constexpr std::chrono::seconds kDefault(13);
    if (retry_after == nullptr) return kDefault;
    for (char c : *retry_after) {
        auto u = static_cast<unsigned char>(c);
        // Any byte outside visible ASCII, space and tab sends the whole value to the default,
        // before any trimming.
        if (!((u >= 0x21 && u <= 0x7e) || c == ' ' || c == '\t')) return kDefault;
    }
    std::string_view value = *retry_after;
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
    auto number = parse_decimal(value);
    if (!number) return kDefault;
    // Rounding up never shortens the wait: "2.1" gives 3 s, "0", "-5" and "nan" give 1 s, "120"
    // and "inf" give 25 s, and a date value fails to parse and gives 13 s.
    double up = std::ceil(*number);
    if (std::isnan(up) || up <= 0) return std::chrono::seconds(1);
    if (up > 25) return std::chrono::seconds(25);
    return std::chrono::seconds(static_cast<std::int64_t>(up));
}

OpenAiCompatProvider::OpenAiCompatProvider(std::string base_url, crypto::SecretText api_key,
                                           std::string model, HttpClient client, Sleep sleep)
    : base_url_(std::move(base_url)),
      api_key_(std::move(api_key)),
      model_(std::move(model)),
      client_(std::move(client)),
      sleep_(std::move(sleep)) {}

asio::awaitable<ChatResult> OpenAiCompatProvider::chat(ModelRequest request) const {
    const std::string url = base_url_ + "/chat/completions";
    const std::string body = openai_request_body(model_, request);
    // The key must not reach an error text, even where a server echoes it back.
    const std::string_view key = api_key_.view();
    // A server may echo the key without its surrounding white space, so that form is redacted too.
    // redact leaves the text alone when a form is empty.
    const std::string_view trimmed_key = text::trim(key);
    auto clean = [key, trimmed_key](std::string message) {
        return redact(redact(std::move(message), key), trimmed_key);
    };
    // attempts counts only retryable failures, and waits counts only 429 sleeps.
    unsigned attempts = 0;
    unsigned waits = 0;
    std::string last_error;
    for (;;) {
        HttpRequest http;
        http.url = url;
        // Rebuilt on every pass because the request is moved into send.
        http.headers.push_back({"Authorization", crypto::SecretText::joined({"Bearer ", key})});
        http.headers.push_back({"Content-Type", crypto::SecretText("application/json")});
        http.body = body;
        auto sent = co_await client_.send(std::move(http));

        bool retry = false;
        if (!sent) {
            last_error = fmt::format("request failed: {}", sent.error().description);
            if (!is_retryable(sent.error())) {
                // The Timeout or Http kind chosen by map_request_error is kept, but its payload is
                // rewrapped after redaction.
                AppError mapped = map_request_error(std::move(sent).error());
                co_return std::unexpected(ChatError(mapped.kind() == AppError::Kind::Timeout
                                                        ? AppError::timeout(clean(mapped.payload()))
                                                        : AppError::http(clean(mapped.payload()))));
            }
            retry = true;
        } else if (sent->status >= 200 && sent->status <= 299) {
            if (sent->body_error) {
                std::string why = sent->body_error->too_large ? std::string(kBodyTooLarge)
                                                              : sent->body_error->description;
                co_return std::unexpected(ChatError(AppError::provider(
                    clean(fmt::format("bad chat-completions response: {}", why)))));
            }
            auto decoded = decode_chat_completion(sent->body);
            if (!decoded) {
                co_return std::unexpected(ChatError(AppError::provider(
                    clean(fmt::format("bad chat-completions response: {}", decoded.error())))));
            }
            // The body parsed, but there was no choice, or the first choice's content was null or
            // missing.
            if (!decoded->has_value()) {
                co_return std::unexpected(
                    ChatError(AppError::provider("provider returned no choices/content")));
            }
            co_return std::move(**decoded);
        } else if (sent->status == 429) {
            // Checked before sleeping, so the ninth 429 in one call ends it and quotes the
            // redacted body.
            if (waits == kMaxWaits) {
                std::string reply = clean(error_body(*sent));
                co_return std::unexpected(ChatError(AppError::provider(
                    fmt::format("rate limited (per-minute quota) after {} waits: {}", waits,
                                truncate_chars(reply, kRateLimitBodyLimit)))));
            }
            auto wait = rate_limit_wait(sent->header("Retry-After"));
            ++waits;
            log::warn(kTarget, "rate limited (429); waiting for quota window",
                      {log::value("wait_s", static_cast<std::uint64_t>(wait.count()))});
            // The seconds are converted for Sleep. `continue` skips the attempt counter, so
            // retries made before a rate limit still count after it.
            auto pause = sleep_(std::chrono::duration_cast<std::chrono::milliseconds>(wait));
            co_await std::move(pause);
            continue;
        } else {
            std::string reply = clean(error_body(*sent));
            last_error = fmt::format("provider returned {}: {}", status_text(sent->status),
                                     truncate_chars(reply, kErrorBodyLimit));
            // Any other status outside 5xx (for example 401 for a bad key) returns at once.
            if (sent->status < 500 || sent->status > 599) {
                co_return std::unexpected(ChatError(AppError::provider(clean(last_error))));
            }
            retry = true;
        }

        if (retry) {
            ++attempts;
            // The third retryable failure ends the call. The sleeps before the second and third
            // sends are 400 ms and 1200 ms.
            if (attempts == kMaxAttempts) {
                co_return std::unexpected(ChatError(AppError::provider(clean(fmt::format(
                    "provider unavailable after {} attempts — {}", attempts, last_error)))));
            }
            auto pause = sleep_(retry_backoff_delay(attempts - 1));
            co_await std::move(pause);
        }
    }
}

}  // namespace yelt::providers

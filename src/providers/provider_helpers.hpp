#pragma once
// What the network providers share: how they sleep between attempts, their HTTP client, and the
// texts they make of statuses, long bodies and transport failures.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/app_error.hpp"
#include "providers/http_client.hpp"

namespace yelt::providers {

// Sleeps for the given time (back-off and rate-limit waits). Tests swap it to record the waits.
using Sleep = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)>;

// How the network providers are built; the defaults are the product's.
struct ProviderOptions {
    HttpClient::Options http{std::chrono::seconds(10), std::chrono::seconds(180)};
    // Empty: a steady-timer sleep.
    Sleep sleep;
};

// Sleeps on a steady timer of the calling coroutine's executor.
[[nodiscard]] boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds duration);

// The sleep before a retry, n being the number of retries already made: min(400 × 3^n, 5000) ms.
[[nodiscard]] std::chrono::milliseconds retry_backoff_delay(unsigned n);
[[nodiscard]] boost::asio::awaitable<void> retry_backoff(unsigned n);

// A client with the given time limits; if it cannot be built, the failure is logged and a client
// without limits is used.
[[nodiscard]] HttpClient build_http_client(HttpClient::Options options = ProviderOptions{}.http);

// The text cut to `limit` bytes at a character boundary (the last character kept whole), with "..."
// appended when cut.
[[nodiscard]] std::string truncate_chars(std::string_view text, std::size_t limit);

// "{cause} (host: {host})" when the failure names a URL, else the client's description.
[[nodiscard]] std::string provider_error_text(const TransportError& failure);

// Timeout for a time-out, Http otherwise, with provider_error_text.
[[nodiscard]] AppError map_request_error(TransportError failure);

// Whether a transport failure is worth another attempt.
[[nodiscard]] bool is_retryable(const TransportError& failure);

// "503 Service Unavailable": the number and its standard reason phrase.
[[nodiscard]] std::string status_text(int status);

// `text` with every occurrence of `secret` (when not empty) replaced, so that a key never reaches
// an error text.
[[nodiscard]] std::string redact(std::string text, std::string_view secret);

}  // namespace yelt::providers

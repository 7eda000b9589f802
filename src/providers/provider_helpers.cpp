/*
 * Holds the pieces the network providers share: a timer sleep and its back-off schedule, building
 * the HTTP client with a fallback, and the texts made from bodies, statuses, transport failures
 * and secrets. A transport failure is reduced to its cause and the host that libcurl's URL parser
 * finds, so the text holds no full URL with its path or query. The providers call these between
 * sends and when they build error values; none of them keeps state between calls.
 */
#include "providers/provider_helpers.hpp"

#include <algorithm>
#include <utility>

#include <curl/curl.h>
#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.hpp"
#include "common/utf8.hpp"

namespace asio = boost::asio;

namespace yelt::providers {
namespace {

constexpr std::string_view kProvidersTarget = "yelt_desktop::providers";

struct Reason {
    int status;
    std::string_view phrase;
};

// The status-to-phrase table that status_text scans in order. A code not listed is printed as
// unknown.
constexpr Reason kReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// The host of a URL, or empty when it has none (or is no URL).
std::string url_host(const std::string& url) {
    // A relative or unparseable URL leaves host empty. The handle and the part are freed on every
    // path, and curl_free accepts a null pointer.
    CURLU* handle = curl_url();
    if (handle == nullptr) return {};
    std::string host;
    char* part = nullptr;
    if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(handle, CURLUPART_HOST, &part, 0) == CURLUE_OK && part != nullptr) {
        host = part;
    }
    curl_free(part);
    curl_url_cleanup(handle);
    return host;
}

}  // namespace

asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
    // The timer uses the calling coroutine's executor, so this must be awaited inside an Asio
    // coroutine.
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    // as_tuple turns a cancelled wait into a returned error code instead of an exception. The code
    // is dropped, so a cancelled sleep simply ends early.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

std::chrono::milliseconds retry_backoff_delay(unsigned n) {
    std::int64_t ms = 400;
    // The loop stops once ms reaches 5000, so a large n cannot overflow: n=0 gives 400, n=1 gives
    // 1200, n=2 gives 3600, and n=3 gives 10800, returned as 5000.
    for (unsigned i = 0; i < n && ms < 5000; ++i)
        ms *= 3;
    return std::chrono::milliseconds(std::min<std::int64_t>(ms, 5000));
}

asio::awaitable<void> retry_backoff(unsigned n) {
    co_await sleep_for(retry_backoff_delay(n));
}

HttpClient build_http_client(HttpClient::Options options) {
    // On failure the client is built once more with default Options. The process aborts only if
    // that fails too.
    auto client = HttpClient::create(options);
    if (client) return std::move(*client);
    log::error(kProvidersTarget, "building the HTTP client failed; using a default client",
               {log::display("error", client.error())});
    auto fallback = HttpClient::create(HttpClient::Options{});
    if (fallback) return std::move(*fallback);
    // Nothing else can be done without a transfer multiplexer: the process is out of resources.
    std::abort();
}

std::string truncate_chars(std::string_view text, std::size_t limit) {
    // limit counts bytes, not characters.
    if (text.size() <= limit) return std::string(text);
    // Keep every character whose first byte lies before `limit`: step past continuation bytes.
    std::size_t end = limit;
    // For "aé" (3 bytes) with limit 2, text[2] is é's continuation byte, so end becomes 3 and the
    // result is "aé...". The output can pass limit by a character's remaining bytes plus the three
    // dots.
    while (end < text.size() && utf8::is_continuation(static_cast<unsigned char>(text[end])))
        ++end;
    std::string out(text.substr(0, end));
    out += "...";
    return out;
}

std::string provider_error_text(const TransportError& failure) {
    // Without a URL the client's description is returned unchanged.
    if (failure.url.empty()) return failure.description;
    std::string host = url_host(failure.url);
    if (host.empty()) host = "provider";
    std::string_view cause = failure.description;
    cause = cause.substr(0, cause.find(':'));
    return fmt::format("{} (host: {})", cause, host);
}

AppError map_request_error(TransportError failure) {
    std::string text = provider_error_text(failure);
    if (failure.kind == TransportError::Kind::Timeout) return AppError::timeout(std::move(text));
    return AppError::http(std::move(text));
}

bool is_retryable(const TransportError& failure) {
    using Kind = TransportError::Kind;
    // Any other transport kind returns without a retry.
    return failure.kind == Kind::Timeout || failure.kind == Kind::Connect ||
           failure.kind == Kind::Send;
}

std::string status_text(int status) {
    for (const auto& reason : kReasons) {
        if (reason.status == status) return fmt::format("{} {}", status, reason.phrase);
    }
    return fmt::format("{} <unknown status code>", status);
}

std::string redact(std::string text, std::string_view secret) {
    if (secret.empty()) return text;
    constexpr std::string_view kMark = "[redacted]";
    std::size_t at = 0;
    // The search resumes after the inserted mark, so occurrences are replaced left to right
    // without overlap. A secret that also occurs inside "[redacted]" cannot make the loop run
    // forever.
    while ((at = text.find(secret, at)) != std::string::npos) {
        text.replace(at, secret.size(), kMark);
        at += kMark.size();
    }
    return text;
}

}  // namespace yelt::providers

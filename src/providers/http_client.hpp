#pragma once
// An HTTP client on libcurl's multi interface, driven by the Asio executor of the calling
// coroutine: a request holds no thread, and cancelling the awaiting coroutine removes the request
// and closes its connection at once. Used by the model providers and the update check.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/secret_bytes.hpp"

namespace yelt::providers {

// A value may be a credential (an API key): from the caller to curl it is held only in memory that
// is wiped when the request ends, and it is never quoted back in an error.
struct HttpHeader {
    std::string name;
    crypto::SecretText value;
};

struct HttpRequest {
    std::string method = "POST";
    std::string url;
    std::vector<HttpHeader> headers;
    std::string body;
    // A longer response body is not read (the response then carries a body error).
    std::size_t max_body_bytes = 8 * 1024 * 1024;
    // Redirects followed, each only to an https address; with none, a 3xx response is the answer.
    // A refused or one-too-many redirect is a TransportError of kind Other.
    long max_redirects = 0;
};

// Why the body of a response that did arrive could not be read whole.
struct BodyError {
    bool too_large = false;
    std::string description;
};

struct HttpResponse {
    int status = 0;
    // In arrival order, names as the server wrote them.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::optional<BodyError> body_error;

    // The first header of that name (ASCII case-insensitive), or nullptr.
    [[nodiscard]] const std::string* header(std::string_view name) const;
};

// The request produced no response.
struct TransportError {
    enum class Kind {
        Timeout,    // the connect or the total time limit ran out
        Connect,    // no connection could be made
        Send,       // failed while sending or waiting for the status and headers
        Build,      // the request could not be made (unusable URL, bad header value, ...)
        Other,      // anything else, a failed redirect for one
        Cancelled,  // the caller cancelled it
    };
    Kind kind = Kind::Other;
    // The client's own wording; never holds a header value.
    std::string description;
    // The request's URL when the failure concerns a request that was made; empty otherwise.
    std::string url;
};

using HttpResult = std::expected<HttpResponse, TransportError>;

// The hosts that never go through a proxy set in the environment: the loopback names and
// addresses always, then the user's own list (`no_proxy`, else `NO_PROXY`, as libcurl reads them)
// when there is one; "*" alone when that list has it.
[[nodiscard]] std::string no_proxy_hosts(std::optional<std::string_view> user_list);

class HttpClient {
  public:
    struct Options {
        // Zero: no limit.
        std::chrono::milliseconds connect_timeout{0};
        // From the start of connecting until the whole body has been read; zero: no limit.
        std::chrono::milliseconds total_timeout{0};
    };

    [[nodiscard]] static std::expected<HttpClient, std::string> create(Options options);

    HttpClient(HttpClient&&) noexcept;
    HttpClient& operator=(HttpClient&&) noexcept;
    // Abandons every request still running.
    ~HttpClient();

    // One request. Safe to call from several coroutines at a time; connections are reused between
    // requests of one client. The client binds to the executor of its first caller.
    [[nodiscard]] boost::asio::awaitable<HttpResult> send(HttpRequest request) const;

    class Impl;

  private:
    explicit HttpClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

    std::shared_ptr<Impl> impl_;
};

}  // namespace yelt::providers

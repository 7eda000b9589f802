/*
 * Runs HTTP requests as Asio coroutines over one libcurl multi handle that Asio's reactor drives.
 * send prepares an easy handle inside a shared Transfer, and StartTransfer gives it to Impl::start
 * under the client's mutex. curl's socket and timer callbacks queue stream_descriptor waits and a
 * steady_timer. Their completions call curl_multi_socket_action, and collect_finished turns each
 * finished transfer into an HttpResult, then posts the coroutine's handler to its executor. A
 * cancelled handler slot and shut_down, which runs when an HttpClient holding the Impl is
 * destroyed or assigned over, both end transfers as Cancelled.
 */
#include "providers/http_client.hpp"

#include <poll.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include <curl/curl.h>
#include <fmt/format.h>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.hpp"
#include "providers/header_list.hpp"

namespace asio = boost::asio;

namespace yelt::providers {
namespace {

// Folds only ASCII A to Z, so lookups do not depend on the locale; "Content-Type" equals
// "content-type", while bytes above 0x7f must match exactly.
bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto x = static_cast<unsigned char>(a[i]);
        auto y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

// Strips blanks and tabs from the front, and also CR and LF from the back, since each line curl
// hands over still ends in its line break; "  text/plain\r\n" becomes "text/plain".
std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return s;
}

// Header names are tokens; values may hold visible characters, blanks and tabs (and bytes above
// 0x7f), never line breaks, which would let a value write headers of its own.
bool valid_header_name(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        auto u = static_cast<unsigned char>(c);
        // Refuses controls, space, DEL and above, and the colon, which would end the name early;
        // "X-Key" passes, "X Key" fails.
        if (u <= 0x20 || u >= 0x7f || c == ':') return false;
    }
    return true;
}

bool valid_header_value(std::string_view value) {
    for (char c : value) {
        auto u = static_cast<unsigned char>(c);
        // Tab is the only control byte allowed, so a value "a\r\nX: b" is refused before it
        // reaches curl.
        if ((u < 0x20 && c != '\t') || u == 0x7f) return false;
    }
    return true;
}

// A function-local static, whose initialisation C++ runs once even when several threads get here
// at once.
void init_curl_once() {
    static const bool done = [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        return true;
    }();
    (void)done;
}

// The retry class of a transfer that ended before the response's headers were complete.
TransportError::Kind kind_of(CURLcode code) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return TransportError::Kind::Timeout;
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
            return TransportError::Kind::Connect;
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_PARTIAL_FILE:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_HTTP3:
            return TransportError::Kind::Send;
        // Build marks a request that could not be formed; outcome turns it into Send once request
        // bytes went out.
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_BAD_FUNCTION_ARGUMENT:
            return TransportError::Kind::Build;
        // Codes not listed above are classed as Other.
        default:
            return TransportError::Kind::Other;
    }
}

}  // namespace

// Searches in arrival order, so with a repeated name the first value wins; null when the name is
// absent.
const std::string* HttpResponse::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (ascii_iequals(key, name)) return &value;
    }
    return nullptr;
}

// One request in flight. Everything in it but `handler` is touched only under the client's lock.
struct Transfer {
    Transfer() = default;

    // CURLOPT_PRIVATE and the callbacks point at this Transfer, which is why it lives behind a
    // shared_ptr and can be neither copied nor moved.
    CURL* easy = nullptr;
    // Freed after the easy handle, which reads it.
    HeaderList header_list;
    // Copied into every TransportError so that a failure names its address.
    std::string url;
    // Held here because CURLOPT_POSTFIELDS makes curl read this buffer during the transfer instead
    // of copying it.
    std::string body;
    // Limit on the final response body; on_body stops the transfer once it would be passed.
    std::size_t max_body = 0;
    bool follows_redirects = false;
    // Filled by curl with a detailed message; outcome prefers it to curl_easy_strerror when it is
    // not empty.
    std::array<char, CURL_ERROR_SIZE> error_buffer{};

    HttpResponse response;
    // Set by on_header at the blank line after a final (200 or above) status; decides whether a
    // later error still yields a response.
    bool headers_complete = false;
    // Records that on_body refused data, so outcome reports "body too large" instead of curl's
    // write error.
    bool too_large = false;
    // True only while the easy handle is in the multi handle and listed in transfers_.
    bool active = false;
    // Lets start() refuse a transfer that was cancelled before it was added.
    bool cancel_requested = false;
    // Written under the lock before complete() runs; send() reads it after resuming.
    std::optional<HttpResult> result;
    // Resumes the waiting coroutine on its own executor.
    std::move_only_function<void()> handler;

    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    ~Transfer() {
        if (easy != nullptr) curl_easy_cleanup(easy);
    }
};

namespace {

// One socket that curl asked us to watch.
struct SocketState {
    SocketState(const asio::any_io_executor& ex, curl_socket_t socket) : fd(socket), stream(ex) {}
    curl_socket_t fd;
    // Wraps curl's descriptor only to wait for readiness; forget() releases it, so Asio never
    // closes it.
    asio::posix::stream_descriptor stream;
    int wanted = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits
    // At most one wait per direction, so arm() never queues a second.
    bool waiting_read = false;
    bool waiting_write = false;
    // A posted on_kick is outstanding; further immediate readiness is left to it.
    bool kick_pending = false;
    // Set once curl gave the socket up; late completions then do nothing.
    bool closed = false;
};

// Appends the chunk unless the total would pass max_body: with max_body 1000 and 900 held, a
// 200-byte chunk returns 0, which curl treats as a write error that ends the transfer.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    if (t->response.body.size() + n > t->max_body) {
        t->too_large = true;
        return 0;  // ends the transfer with a write error
    }
    t->response.body.append(data, n);
    return n;
}

// curl calls this once per complete header line, line break included.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        // A new status line: what came with an interim 1xx or a followed redirect is dropped.
        t->response.headers.clear();
        t->response.body.clear();
        t->headers_complete = false;
        // Reads the digits after the first space: "HTTP/1.1 404 Not Found" gives 404, no digits
        // give 0, and reading stops once the value passes 999.
        auto space = line.find(' ');
        int status = 0;
        if (space != std::string_view::npos) {
            for (std::size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9';
                 ++i) {
                status = status * 10 + (line[i] - '0');
                if (status > 999) break;
            }
        }
        t->response.status = status;
        return n;
    }
    // A 1xx block leaves headers_complete false, because another status line follows it.
    if (line == "\r\n" || line == "\n") {
        if (t->response.status >= 200) t->headers_complete = true;
        return n;
    }
    // Lines without a colon are dropped; names keep their case, and repeated names are all kept in
    // order.
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        t->response.headers.emplace_back(std::string(line.substr(0, colon)),
                                         std::string(trim_ascii(line.substr(colon + 1))));
    }
    return n;
}

}  // namespace

// Shared state behind HttpClient: the multi handle plus the sockets and timer that drive it.
// Pending Asio completions hold it by shared_ptr, so it outlives the client until they have run.
class HttpClient::Impl : public std::enable_shared_from_this<HttpClient::Impl> {
  public:
    explicit Impl(Options options) : options_(options) {}
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    ~Impl() {
        if (multi_ != nullptr) curl_multi_cleanup(multi_);
    }

    // Both callbacks get this Impl as user data; curl calls them from within the multi calls this
    // class makes under mutex_.
    [[nodiscard]] bool init() {
        multi_ = curl_multi_init();
        if (multi_ == nullptr) return false;
        curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Impl::on_socket);
        curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Impl::on_timer);
        curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
        return true;
    }

    [[nodiscard]] const Options& options() const { return options_; }

    // Adds the transfer; `handler` runs once the transfer has its result.
    void start(const std::shared_ptr<Transfer>& t, asio::any_io_executor ex,
               std::move_only_function<void()> handler) {
        std::unique_lock lock(mutex_);
        t->handler = std::move(handler);
        // The first start fixes the executor that every socket wait and the timer use; later
        // transfers share it whatever executor they came from.
        if (!ex_) {
            ex_ = ex;
            timer_.emplace(ex);
        }
        // A transfer cancelled before it started, or any start after shut_down, completes at once
        // without touching curl.
        if (shut_down_ || t->cancel_requested) {
            t->result = std::unexpected(
                TransportError{TransportError::Kind::Cancelled, "request cancelled", t->url});
            complete(t);
            return;
        }
        // curl may call on_timer from inside this call to schedule the first action.
        CURLMcode added = curl_multi_add_handle(multi_, t->easy);
        if (added != CURLM_OK) {
            t->result = std::unexpected(
                TransportError{TransportError::Kind::Other, curl_multi_strerror(added), t->url});
            complete(t);
            return;
        }
        t->active = true;
        // Keyed by raw pointer, which collect_finished gets back through CURLINFO_PRIVATE.
        transfers_.emplace(t.get(), t);
    }

    void cancel(const std::shared_ptr<Transfer>& t) {
        std::unique_lock lock(mutex_);
        t->cancel_requested = true;
        // Not yet added or already finished: the flag alone makes a later start() refuse it.
        if (!t->active) return;
        // Removing an unfinished transfer makes curl close its connection.
        curl_multi_remove_handle(multi_, t->easy);
        t->active = false;
        transfers_.erase(t.get());
        t->result = std::unexpected(
            TransportError{TransportError::Kind::Cancelled, "request cancelled", t->url});
        complete(t);
    }

    // Called when the last client handle goes: every transfer still running ends as cancelled and
    // nothing waits on curl's sockets or timer any more.
    void shut_down() {
        std::unique_lock lock(mutex_);
        shut_down_ = true;
        auto running = std::move(transfers_);
        transfers_.clear();
        for (auto& [raw, t] : running) {
            curl_multi_remove_handle(multi_, t->easy);
            t->active = false;
            t->result = std::unexpected(
                TransportError{TransportError::Kind::Cancelled, "request cancelled", t->url});
            complete(t);
        }
        // Sockets curl still holds are released and their waits aborted; the cleared map leaves
        // late handlers nothing to find.
        for (auto& [fd, state] : sockets_)
            forget(*state);
        sockets_.clear();
        // Aborts the pending wait; once shut_down_ is set, on_timer also refuses new ones.
        if (timer_) timer_->cancel();
    }

  private:
    // Runs inside a multi call, hence under mutex_: REMOVE drops the watch; otherwise the wanted
    // directions are stored and waits queued. A non-null socket_data still goes through sockets_
    // to get its shared_ptr.
    static int on_socket(CURL* /*easy*/, curl_socket_t fd, int what, void* user,
                         void* socket_data) {
        auto* self = static_cast<Impl*>(user);
        auto* known = static_cast<SocketState*>(socket_data);
        if (what == CURL_POLL_REMOVE) {
            auto it = self->sockets_.find(fd);
            if (it != self->sockets_.end()) {
                self->forget(*it->second);
                self->sockets_.erase(it);
            }
            return 0;
        }
        std::shared_ptr<SocketState> state;
        if (known != nullptr) {
            auto it = self->sockets_.find(fd);
            if (it != self->sockets_.end()) state = it->second;
        }
        if (!state) {
            // Returning -1 reports the callback as failed to curl; no new socket is watched after
            // shut_down.
            if (self->shut_down_) return -1;
            state = std::make_shared<SocketState>(*self->ex_, fd);
            boost::system::error_code ec;
            state->stream.assign(fd, ec);
            if (ec) {
                log::warn(log::kHttpClientTarget, "cannot watch socket",
                          {log::display("error", ec.message())});
                return -1;
            }
            self->sockets_[fd] = state;
            // Makes curl pass this state back as socket_data on later calls for the same fd.
            curl_multi_assign(self->multi_, fd, state.get());
        }
        state->wanted = what;
        self->arm(state);
        return 0;
    }

    // A negative timeout asks for the timer to be removed. Otherwise expires_after aborts any
    // earlier wait, so only the newest one counts; 0 asks for an action as soon as the reactor
    // runs the wait.
    static int on_timer(CURLM* /*multi*/, long timeout_ms, void* user) {
        auto* self = static_cast<Impl*>(user);
        if (!self->timer_ || self->shut_down_) return 0;
        if (timeout_ms < 0) {
            self->timer_->cancel();
            return 0;
        }
        self->timer_->expires_after(std::chrono::milliseconds(timeout_ms));
        // The captured shared_ptr keeps the Impl alive until this wait completes.
        self->timer_->async_wait([self = self->shared_from_this()](boost::system::error_code ec) {
            if (ec == asio::error::operation_aborted) return;
            self->on_timeout();
        });
        return 0;
    }

    // The descriptor gives up the socket (curl closes it) and its pending waits end as aborted.
    void forget(SocketState& state) {
        // Every handler checks this flag before acting, because aborted waits still run after the
        // entry is erased.
        state.closed = true;
        boost::system::error_code ignored;
        state.stream.cancel(ignored);
        (void)state.stream.release();
    }

    // Waits for what curl wants of the socket. Asio's reactor is edge-triggered: readiness that
    // arose while no wait was queued would not wake a new wait, so readiness is checked once more
    // after queueing and, when present, handed to curl at once.
    void arm(const std::shared_ptr<SocketState>& state) {
        auto self = shared_from_this();
        // A direction gets a new wait only if curl wants it and none is queued for it.
        if ((state->wanted & CURL_POLL_IN) != 0 && !state->waiting_read) {
            state->waiting_read = true;
            state->stream.async_wait(asio::posix::stream_descriptor::wait_read,
                                     [self, state](boost::system::error_code ec) {
                                         self->on_ready(state, CURL_CSELECT_IN, ec);
                                     });
        }
        if ((state->wanted & CURL_POLL_OUT) != 0 && !state->waiting_write) {
            state->waiting_write = true;
            state->stream.async_wait(asio::posix::stream_descriptor::wait_write,
                                     [self, state](boost::system::error_code ec) {
                                         self->on_ready(state, CURL_CSELECT_OUT, ec);
                                     });
        }
        // A zero-timeout poll finds readiness that came before the waits; acting is posted to
        // on_kick instead of done here, since arm runs inside curl's socket callback.
        if (!state->kick_pending && ready_now(*state) != 0) {
            state->kick_pending = true;
            asio::post(*ex_, [self, state] { self->on_kick(state); });
        }
    }

    // Polls the wanted directions without blocking and maps the result to curl's CSELECT bits,
    // adding CURL_CSELECT_ERR for errors and hang-ups; 0 when nothing is wanted or ready.
    static int ready_now(const SocketState& state) {
        pollfd p{};
        p.fd = state.fd;
        if ((state.wanted & CURL_POLL_IN) != 0) p.events |= POLLIN;
        if ((state.wanted & CURL_POLL_OUT) != 0) p.events |= POLLOUT;
        if (p.events == 0 || ::poll(&p, 1, 0) <= 0) return 0;
        int flags = 0;
        if ((p.revents & POLLIN) != 0) flags |= CURL_CSELECT_IN;
        if ((p.revents & POLLOUT) != 0) flags |= CURL_CSELECT_OUT;
        if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) flags |= CURL_CSELECT_ERR;
        return flags;
    }

    // Clears the finished direction's flag first, so that arm() can queue that direction again.
    void on_ready(const std::shared_ptr<SocketState>& state, int action,
                  boost::system::error_code ec) {
        std::unique_lock lock(mutex_);
        if (action == CURL_CSELECT_IN) {
            state->waiting_read = false;
        } else {
            state->waiting_write = false;
        }
        // Aborted waits come from forget() or shut_down: the socket is no longer watched for curl.
        if (state->closed || shut_down_ || ec == asio::error::operation_aborted) return;
        // Any other wait error is passed on as CURL_CSELECT_ERR rather than dropped.
        if (ec) action = CURL_CSELECT_ERR;
        act(state->fd, action);
        // act may have given the socket up through on_socket; otherwise waits follow what curl now
        // wants.
        if (!state->closed) arm(state);
    }

    // Polls again rather than trusting what arm saw, since a wait completion may have handled that
    // readiness meanwhile.
    void on_kick(const std::shared_ptr<SocketState>& state) {
        std::unique_lock lock(mutex_);
        state->kick_pending = false;
        if (state->closed || shut_down_) return;
        int flags = ready_now(*state);
        if (flags != 0) act(state->fd, flags);
        if (!state->closed) arm(state);
    }

    // CURL_SOCKET_TIMEOUT makes curl run its expired timeouts and any work it scheduled.
    void on_timeout() {
        std::unique_lock lock(mutex_);
        if (shut_down_) return;
        act(CURL_SOCKET_TIMEOUT, 0);
    }

    // Each socket action is followed by collect_finished, since curl reports finished transfers
    // through its message queue.
    void act(curl_socket_t fd, int flags) {
        int running = 0;
        curl_multi_socket_action(multi_, fd, flags, &running);
        collect_finished();
    }

    void collect_finished() {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            Transfer* raw = nullptr;
            curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &raw);
            CURLcode code = msg->data.result;
            curl_multi_remove_handle(multi_, msg->easy_handle);
            auto it = transfers_.find(raw);
            // A transfer missing from the map has already been completed elsewhere and is skipped.
            if (it == transfers_.end()) continue;
            auto t = std::move(it->second);
            transfers_.erase(it);
            t->active = false;
            // Written before complete() posts the handler, so send() sees it on resuming.
            t->result = outcome(*t, code);
            complete(t);
        }
    }

    // A response once the final headers came, even if the body then failed (noted in body_error);
    // otherwise a TransportError classed by kind_of.
    static HttpResult outcome(Transfer& t, CURLcode code) {
        std::string description = t.error_buffer[0] != '\0' ? std::string(t.error_buffer.data())
                                                            : curl_easy_strerror(code);
        // A redirect that could not be followed leaves the 3xx response's headers complete: it is
        // still no answer.
        const bool redirect_failed =
            t.follows_redirects && t.response.status >= 300 && t.response.status <= 399 &&
            (code == CURLE_UNSUPPORTED_PROTOCOL || code == CURLE_TOO_MANY_REDIRECTS);
        // A 302 to an http address with redirects enabled ends in CURLE_UNSUPPORTED_PROTOCOL,
        // because redirects may only lead to https.
        if (redirect_failed) {
            if (code == CURLE_UNSUPPORTED_PROTOCOL)
                description = "redirect refused: only https addresses are followed";
            return std::unexpected(
                TransportError{TransportError::Kind::Other, std::move(description), t.url});
        }
        // A 200 whose body passed max_body ends with a write error but complete headers, so the
        // response comes back with body_error "body too large".
        if (code == CURLE_OK || t.headers_complete) {
            HttpResponse response = std::move(t.response);
            if (code != CURLE_OK) {
                response.body_error =
                    t.too_large ? BodyError{true, "body too large"} : BodyError{false, description};
            }
            return response;
        }
        auto kind = kind_of(code);
        // Refusing what came back (an HTTP/0.9 reply, for one) is a failure while waiting for the
        // status, not a request that could not be made.
        long sent = 0;
        // A positive request size means the request went out before the failure.
        curl_easy_getinfo(t.easy, CURLINFO_REQUEST_SIZE, &sent);
        if (kind == TransportError::Kind::Build && sent > 0) kind = TransportError::Kind::Send;
        return std::unexpected(TransportError{kind, std::move(description), t.url});
    }

    // Hands the result to the waiting coroutine, on its own executor, never from inside this lock.
    void complete(const std::shared_ptr<Transfer>& t) {
        if (!t->handler) return;
        // Moved out and cleared so that a second call, such as a cancel after the transfer
        // finished, does nothing.
        auto handler = std::move(t->handler);
        t->handler = nullptr;
        // The handler only posts to the coroutine's executor, so calling it under mutex_ never
        // resumes the coroutine here.
        handler();
    }

    Options options_;
    std::mutex mutex_;
    CURLM* multi_ = nullptr;
    bool shut_down_ = false;
    // Set by the first start() together with timer_; used to make socket descriptors and to post
    // kicks.
    std::optional<asio::any_io_executor> ex_;
    std::optional<asio::steady_timer> timer_;
    // Keep socket states and transfers alive while curl refers to them only by fd or raw pointer.
    std::unordered_map<curl_socket_t, std::shared_ptr<SocketState>> sockets_;
    std::unordered_map<Transfer*, std::shared_ptr<Transfer>> transfers_;
};

namespace {

// Holds weak pointers, so an attached slot keeps neither the client nor the transfer alive; every
// cancellation type except none cancels the transfer.
struct CancelTransfer {
    std::weak_ptr<HttpClient::Impl> impl;
    std::weak_ptr<Transfer> transfer;

    void operator()(asio::cancellation_type type) const {
        if (type == asio::cancellation_type::none) return;
        auto i = impl.lock();
        auto t = transfer.lock();
        if (i && t) i->cancel(t);
    }
};

// The initiation for async_initiate: it connects cancellation, wraps the handler so that it is
// posted to its associated executor (the coroutine's by default) and hands it to Impl::start.
struct StartTransfer {
    std::shared_ptr<HttpClient::Impl> impl;
    std::shared_ptr<Transfer> transfer;
    asio::any_io_executor ex;

    template <typename Handler>
    void operator()(Handler&& handler) {
        // The slot is attached before start, so an early cancel either removes the running
        // transfer or marks it for start() to refuse.
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
            slot.template emplace<CancelTransfer>(std::weak_ptr<HttpClient::Impl>(impl),
                                                  std::weak_ptr<Transfer>(transfer));
        }
        auto handler_ex = asio::get_associated_executor(handler, ex);
        std::move_only_function<void()> resume = [handler_ex, h = std::move(handler)]() mutable {
            asio::post(handler_ex, std::move(h));
        };
        impl->start(transfer, ex, std::move(resume));
    }
};

TransportError build_error(std::string description) {
    return TransportError{TransportError::Kind::Build, std::move(description), {}};
}

// Lowercase no_proxy is read first and wins when both are set; a variable that is set but empty
// still counts.
std::optional<std::string_view> user_no_proxy() {
    for (const char* name : {"no_proxy", "NO_PROXY"}) {
        if (const char* value = std::getenv(name); value != nullptr) return value;
    }
    return std::nullopt;
}

// Sets up the easy handle; an error means the request could not be made.
std::expected<void, TransportError> prepare(Transfer& t, const HttpRequest& request,
                                            const HttpClient::Options& options) {
    t.easy = curl_easy_init();
    if (t.easy == nullptr) return std::unexpected(build_error("cannot create a transfer"));
    CURL* e = t.easy;
    for (const auto& header : request.headers) {
        // Every header is checked before anything is sent; one bad name or value fails the whole
        // request as Build.
        if (!valid_header_name(header.name)) {
            return std::unexpected(build_error(fmt::format("invalid header name {}", header.name)));
        }
        if (!valid_header_value(header.value.view())) {
            return std::unexpected(
                build_error(fmt::format("invalid value for header {}", header.name)));
        }
        // NUL-terminated for curl, which sends an empty value only when written "name;".
        constexpr std::string_view kEnd("\0", 1);
        // Built as SecretText since the value may be a key; curl_slist_append copies the line, and
        // HeaderList wipes that copy.
        const auto line =
            header.value.empty()
                ? crypto::SecretText::joined({header.name, ";", kEnd})
                : crypto::SecretText::joined({header.name, ": ", header.value.view(), kEnd});
        if (!t.header_list.append(line.view().data()))
            return std::unexpected(build_error("out of memory"));
    }
    // No "Expect: 100-continue" round trip before larger bodies.
    if (!t.header_list.append("Expect:")) return std::unexpected(build_error("out of memory"));

    // Lets collect_finished map a finished easy handle back to this Transfer.
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error_buffer.data());
    // Keeps curl from using signals for its timeouts, which the other threads of this process
    // could receive.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // Failure of either option ends as the Build error "unusable URL" before any transfer starts.
    if (curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https") != CURLE_OK ||
        curl_easy_setopt(e, CURLOPT_URL, t.url.c_str()) != CURLE_OK) {
        return std::unexpected(build_error("unusable URL"));
    }
    // Loopback is never sent through a proxy from the environment; the user's own exceptions
    // stay in force beside it (this option replaces what libcurl would read from there).
    const std::string no_proxy = no_proxy_hosts(user_no_proxy());
    curl_easy_setopt(e, CURLOPT_NOPROXY, no_proxy.c_str());
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options.connect_timeout.count()));
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list.get());
    // With max_redirects 0 nothing is followed, so a 3xx comes back as the response.
    if (request.max_redirects > 0) {
        t.follows_redirects = true;
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(e, CURLOPT_MAXREDIRS, request.max_redirects);
        // A redirect to any other scheme ends in CURLE_UNSUPPORTED_PROTOCOL, which outcome reports
        // as a refused redirect.
        curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    }
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    // Every method other than GET sends the body: "PUT" sets CUSTOMREQUEST and still uses the POST
    // body options.
    if (request.method == "GET") {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
        if (request.method != "POST")
            curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body.size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.body.data());
    }
    return {};
}

}  // namespace

std::string no_proxy_hosts(std::optional<std::string_view> user_list) {
    std::string hosts = "localhost,127.0.0.0/8,::1";
    std::string_view rest = user_list.value_or(std::string_view());
    while (!rest.empty()) {
        // libcurl separates the names by commas and white space alike.
        const auto end = rest.find_first_of(", \t");
        const std::string_view name = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (name.empty()) continue;
        // libcurl honours the wildcard only as the whole list.
        if (name == "*") return "*";
        hosts += ',';
        hosts += name;
    }
    return hosts;
}

// Initialises libcurl once per process, then builds the Impl; a failed curl_multi_init is the only
// error.
std::expected<HttpClient, std::string> HttpClient::create(Options options) {
    init_curl_once();
    auto impl = std::make_shared<Impl>(options);
    if (!impl->init()) return std::unexpected("cannot create the transfer multiplexer");
    return HttpClient(std::move(impl));
}

HttpClient::HttpClient(HttpClient&&) noexcept = default;

// The old Impl is shut down before it is replaced, so its running transfers end as cancelled.
HttpClient& HttpClient::operator=(HttpClient&& other) noexcept {
    if (this != &other) {
        if (impl_) impl_->shut_down();
        impl_ = std::move(other.impl_);
    }
    return *this;
}

HttpClient::~HttpClient() {
    if (impl_) impl_->shut_down();
}

// Prepares the transfer on the calling coroutine and suspends until Impl completes it; preparation
// errors return without touching the multi handle, and cancelled results are not logged.
asio::awaitable<HttpResult> HttpClient::send(HttpRequest request) const {
    auto transfer = std::make_shared<Transfer>();
    transfer->url = std::move(request.url);
    transfer->body = std::move(request.body);
    transfer->max_body = request.max_body_bytes;
    auto prepared = prepare(*transfer, request, impl_->options());
    if (!prepared) {
        log::debug(log::kHttpClientTarget, "request not made",
                   {log::display("error", prepared.error().description)});
        co_return std::unexpected(std::move(prepared).error());
    }
    auto ex = co_await asio::this_coro::executor;
    StartTransfer start{impl_, transfer, ex};
    // Suspends until the posted handler resumes this coroutine on its executor.
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(start),
                                                                          asio::use_awaitable);
    // The result is written before the completion is posted, under the client's lock.
    HttpResult result = std::move(*transfer->result);
    if (!result && result.error().kind != TransportError::Kind::Cancelled) {
        log::debug(log::kHttpClientTarget, "request failed",
                   {log::display("error", result.error().description)});
    }
    co_return result;
}

}  // namespace yelt::providers

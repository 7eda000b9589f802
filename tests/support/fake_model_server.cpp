/*
 * Runs a loopback HTTP/1.1 server on its own thread that tests script reply by reply. Each
 * accepted connection gets a coroutine that reads a request head up to the blank line, then
 * exactly Content-Length body bytes, records the request and writes the reply it is given. That
 * reply may be delayed, withheld until the client leaves, cut short or replaced by raw bytes. The
 * test thread and the server thread share the queue, handler, recorded requests and close count
 * only under one mutex in State. Responses pushed before the request arrives are used in order;
 * the handler answers only once the queue is empty.
 */
#include "support/fake_model_server.hpp"

#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

namespace asio = boost::asio;
using asio::ip::tcp;

namespace yelt::test_support {
namespace {

// Each awaited operation yields an (error, result) pair instead of throwing, so a client that
// hangs up is an ordinary return value the session checks.
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

// Header names match regardless of ASCII case, so "content-length" finds "Content-Length"; the
// cast to unsigned char keeps std::tolower defined for bytes above 127.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// Header values are recorded as sent, but for the blanks after the colon.
std::string_view trim_start(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    return s;
}

// Only the reason phrase comes from this table; an unlisted code such as 418 is still sent with
// its own number, followed by "Status".
std::string_view reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 404:
            return "Not Found";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

// The request head (request line and headers) of `head`, which ends before the blank line.
RecordedRequest parse_head(std::string_view head) {
    // The request line splits at its first two spaces: "POST /v1/chat HTTP/1.1" gives method
    // "POST" and target "/v1/chat". Each later line splits at its first colon, and lines without
    // one are skipped.
    RecordedRequest request;
    auto line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    auto first = line.find(' ');
    auto second = line.find(' ', first + 1);
    request.method = std::string(line.substr(0, first));
    request.target = std::string(line.substr(first + 1, second - first - 1));
    while (line_end != std::string_view::npos) {
        head.remove_prefix(line_end + 2);
        line_end = head.find("\r\n");
        line = head.substr(0, line_end);
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        request.headers.emplace_back(std::string(line.substr(0, colon)),
                                     std::string(trim_start(line.substr(colon + 1))));
    }
    return request;
}

}  // namespace

// Gives the first match when a name repeats, or nullptr when it is absent; the pointer lives only
// as long as this request.
const std::string* RecordedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (iequals(key, name)) return &value;
    }
    return nullptr;
}

// Content-Length is not set here, because serve adds it from the body when it writes the reply.
ScriptedResponse ScriptedResponse::json(int status, std::string body) {
    ScriptedResponse response;
    response.status = status;
    response.headers = {{"Content-Type", "application/json"}};
    response.body = std::move(body);
    return response;
}

ScriptedResponse ScriptedResponse::openai_reply(std::string_view content) {
    nlohmann::ordered_json reply = {
        {"id", "chatcmpl-1"},
        {"object", "chat.completion"},
        {"choices",
         {{{"index", 0},
           {"message", {{"role", "assistant"}, {"content", std::string(content)}}},
           {"finish_reason", "stop"}}}},
    };
    return json(200, reply.dump());
}

ScriptedResponse ScriptedResponse::ollama_reply(std::string_view content) {
    nlohmann::ordered_json reply = {
        {"model", "m"},
        {"message", {{"role", "assistant"}, {"content", std::string(content)}}},
        {"done", true},
    };
    return json(200, reply.dump());
}

struct FakeModelServer::State {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::thread thread;

    mutable std::mutex mutex;
    std::deque<ScriptedResponse> queue;
    Handler handler;
    std::vector<RecordedRequest> requests;
    std::size_t closed_by_client = 0;

    // Every request is recorded before a reply is chosen, so request_count also counts those
    // answered by the handler or the 500 fallback.
    ScriptedResponse answer(const RecordedRequest& request) {
        std::lock_guard lock(mutex);
        requests.push_back(request);
        if (!queue.empty()) {
            ScriptedResponse next = std::move(queue.front());
            queue.pop_front();
            return next;
        }
        if (handler) return handler(request);
        return ScriptedResponse::json(500, "no scripted response");
    }

    void client_closed() {
        std::lock_guard lock(mutex);
        ++closed_by_client;
    }
};

namespace {

asio::awaitable<void> serve(FakeModelServer::State* state, tcp::socket socket) {
    std::string buffer;
    for (;;) {
        // The read can take bytes past the blank line; they stay in the buffer and count toward
        // the body.
        auto [read_error, head_size] =
            co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), "\r\n\r\n", kUse);
        if (read_error) {
            state->client_closed();
            co_return;
        }
        // head_size includes the four bytes of "\r\n\r\n"; dropping two leaves the last header
        // line ending in "\r\n", which parse_head needs to find it.
        RecordedRequest request = parse_head(std::string_view(buffer).substr(0, head_size - 2));
        std::size_t length = 0;
        if (const auto* value = request.header("Content-Length")) length = std::stoul(*value);
        // With a 100-byte head, a 50-byte body and 120 bytes already read, exactly 30 more are
        // read.
        if (buffer.size() < head_size + length) {
            auto [body_error, ignored] = co_await asio::async_read(
                socket, asio::dynamic_buffer(buffer),
                asio::transfer_exactly(head_size + length - buffer.size()), kUse);
            if (body_error) {
                state->client_closed();
                co_return;
            }
        }
        request.body = buffer.substr(head_size, length);
        // Only this request's bytes are erased, so the start of a following request on the same
        // connection stays for the next pass.
        buffer.erase(0, head_size + length);

        ScriptedResponse response = state->answer(request);
        if (response.delay.count() > 0) {
            asio::steady_timer timer(socket.get_executor(), response.delay);
            co_await timer.async_wait(kUse);
        }
        // A held request gets no reply at all; the session reads and discards bytes until the
        // client closes or resets, then counts that close.
        if (response.hold) {
            // Wait for the client to give up: a read ends with end of file or reset.
            char byte = 0;
            for (;;) {
                auto [hold_error, n] =
                    co_await socket.async_read_some(asio::buffer(&byte, 1), kUse);
                if (hold_error) break;
            }
            state->client_closed();
            co_return;
        }
        // Ending here drops the socket, so the client sees the connection close with nothing
        // written.
        if (response.cut == ScriptedResponse::Cut::BeforeReply) co_return;

        std::string out;
        if (response.raw) {
            out = *response.raw;
        } else {
            out = fmt::format("HTTP/1.1 {} {}\r\n", response.status, reason(response.status));
            for (const auto& [name, value] : response.headers) {
                out += fmt::format("{}: {}\r\n", name, value);
            }
            // The header states the full body size even when MidBody sends only half: a 10-byte
            // body is announced as 10 and 5 bytes follow, so the client meets a short body.
            out += fmt::format("Content-Length: {}\r\n\r\n", response.body.size());
            if (response.cut == ScriptedResponse::Cut::MidBody) {
                out += response.body.substr(0, response.body.size() / 2);
            } else {
                out += response.body;
            }
        }
        auto [write_error, written] = co_await asio::async_write(socket, asio::buffer(out), kUse);
        // Only a complete ordinary reply keeps the connection open for another request; raw and
        // cut replies end it once written.
        if (write_error || response.raw || response.cut != ScriptedResponse::Cut::None) co_return;
    }
}

asio::awaitable<void> accept_loop(FakeModelServer::State* state) {
    for (;;) {
        auto [error, socket] = co_await state->acceptor.async_accept(kUse);
        if (error) co_return;
        // No-delay sends small replies at once rather than waiting to merge them with later
        // writes.
        socket.set_option(tcp::no_delay(true));
        auto session = serve(state, std::move(socket));
        asio::co_spawn(state->io, std::move(session), [](const std::exception_ptr& failure) {
            if (failure) std::rethrow_exception(failure);
        });
    }
}

}  // namespace

// Port 0 lets the system pick a free port, which port() reads back. The socket listens before the
// thread starts, so a client may connect as soon as the constructor returns.
FakeModelServer::FakeModelServer() : state_(std::make_unique<State>()) {
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    state_->acceptor.open(endpoint.protocol());
    state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    state_->acceptor.bind(endpoint);
    state_->acceptor.listen();
    auto loop = accept_loop(state_.get());
    asio::co_spawn(state_->io, std::move(loop), [](const std::exception_ptr& failure) {
        if (failure) std::rethrow_exception(failure);
    });
    state_->thread = std::thread([state = state_.get()] { state->io.run(); });
}

FakeModelServer::~FakeModelServer() {
    // Stopping makes run() return even while accepts and sessions are pending; the join must come
    // before State is freed, because the coroutines hold a raw pointer to it.
    state_->io.stop();
    state_->thread.join();
}

std::uint16_t FakeModelServer::port() const {
    return state_->acceptor.local_endpoint().port();
}

std::string FakeModelServer::base_url() const {
    return fmt::format("http://127.0.0.1:{}", port());
}

void FakeModelServer::push(ScriptedResponse response) {
    std::lock_guard lock(state_->mutex);
    state_->queue.push_back(std::move(response));
}

void FakeModelServer::set_handler(Handler handler) {
    std::lock_guard lock(state_->mutex);
    state_->handler = std::move(handler);
}

std::vector<RecordedRequest> FakeModelServer::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

std::size_t FakeModelServer::request_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests.size();
}

std::size_t FakeModelServer::closed_by_client() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed_by_client;
}

// Polls every 2 ms and checks once more at the deadline, so a condition that turns true during the
// last sleep still counts as met.
bool FakeModelServer::wait_until(const std::function<bool()>& condition,
                                 std::chrono::milliseconds deadline) {
    auto until = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= until) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace yelt::test_support

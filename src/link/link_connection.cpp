// The link's one WebSocket on the server side. The WebSocket sits right on the TCP socket: a timed
// stream in between would hand every completed read and write to another thread (its operations
// drop the hint that they continue the operation that started them), which cost more than the
// file pieces' cryptography. The handshake's time limits are timers instead.
#include "link/link_connection.hpp"

#include <fmt/format.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket.hpp>
#include <utility>

#include "link/continuing.hpp"

namespace yelt::link {

namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// `act` with the arguments of the call, posted to the connection's strand from any thread; nothing
// once the connection is gone. Holds no executor, so it may outlive the runtime.
template <typename... Args, typename Act>
std::function<void(const Args&...)> on_strand(const std::shared_ptr<LinkConnection>& conn,
                                              Act act) {
    return [weak = std::weak_ptr<LinkConnection>(conn), act](const Args&... args) {
        auto c = weak.lock();
        if (!c) return;
        auto strand = c->executor();
        asio::post(strand, [c = std::move(c), act, args...] { act(*c, args...); });
    };
}

}  // namespace

// The TCP socket under the WebSocket, as it is but for the teardown. The WebSocket layer's own
// teardown after a close frame or a failure shuts down its sending side and then reads on until
// the peer closes, however long that takes; a peer that never closes would keep the connection
// for good. The PC waits for nobody's close: once its close frame is sent, the socket is closed.
// (For the server, closing the TCP connection first is what the WebSocket protocol asks.)
// Reads and writes go straight to the socket with the caller's handler, continuation hint and all.
class TcpLayer {
  public:
    using executor_type = LinkSocket::executor_type;

    explicit TcpLayer(LinkSocket socket) : socket_(std::move(socket)) {}

    [[nodiscard]] executor_type get_executor() noexcept { return socket_.get_executor(); }
    // The lowest layer, for the WebSocket layer's socket options and its own closing of it.
    [[nodiscard]] LinkSocket& next_layer() noexcept { return socket_; }
    [[nodiscard]] const LinkSocket& next_layer() const noexcept { return socket_; }

    template <typename Buffers, typename Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return socket_.async_read_some(buffers, std::forward<Token>(token));
    }
    template <typename Buffers, typename Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return socket_.async_write_some(buffers, std::forward<Token>(token));
    }

    void close() {
        ErrorCode ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
    }

    void reset() {
        ErrorCode ignored;
        socket_.set_option(asio::socket_base::linger(true, 0), ignored);
        socket_.close(ignored);
    }

    friend void teardown(boost::beast::role_type, TcpLayer& layer, ErrorCode& ec) {
        layer.close();
        ec = {};
    }
    template <typename Handler>
    friend void async_teardown(boost::beast::role_type, TcpLayer& layer, Handler&& handler) {
        layer.close();
        asio::post(layer.get_executor(),
                   boost::beast::bind_front_handler(std::forward<Handler>(handler), ErrorCode{}));
    }

  private:
    LinkSocket socket_;
};

struct LinkConnection::Stream {
    explicit Stream(LinkSocket socket) : ws(std::move(socket)) {}

    websocket::stream<TcpLayer> ws;
    // A flat buffer holds a message in one piece: it is read in place.
    boost::beast::flat_buffer buffer;
};

LinkConnection::LinkConnection(LinkSocket socket)
    : stream_(std::make_unique<Stream>(std::move(socket))) {}

LinkConnection::~LinkConnection() = default;

async::Executor LinkConnection::executor() const {
    return stream_->ws.get_executor();
}

asio::awaitable<ErrorCode> LinkConnection::upgrade(std::function<void()> accepting) {
    // The decorator sees every answer to the request; only a 101 means that it is accepted.
    stream_->ws.set_option(websocket::stream_base::decorator(
        [accepting = std::move(accepting)](websocket::response_type& answer) {
            if (answer.result() == boost::beast::http::status::switching_protocols && accepting)
                accepting();
        }));
    auto [ec] = co_await stream_->ws.async_accept(kUseTuple);
    // What `accepting` refers to need not outlive the upgrade.
    stream_->ws.set_option(websocket::stream_base::decorator([](websocket::response_type&) {}));
    if (!ec) {
        ErrorCode ignored;
        stream_->ws.next_layer().next_layer().set_option(tcp::no_delay(true), ignored);
    }
    co_return ec;
}

void LinkConnection::limit_messages(std::size_t bytes) {
    stream_->ws.read_message_max(bytes);
}

asio::awaitable<LinkConnection::Read> LinkConnection::read() {
    stream_->buffer.clear();
    auto [ec, size] = co_await stream_->ws.async_read(stream_->buffer, kContinuing);
    Read read;
    read.ec = ec;
    read.text = !ec && stream_->ws.got_text();
    co_return read;
}

std::string_view LinkConnection::message() const {
    const auto data = stream_->buffer.data();
    return {static_cast<const char*>(data.data()), data.size()};
}

asio::awaitable<ErrorCode> LinkConnection::write_text(std::string_view text) {
    stream_->ws.text(true);
    // One WebSocket frame per message: split into the default 4 KiB fragments, a file chunk's
    // message took some twenty writes.
    stream_->ws.auto_fragment(false);
    auto buffer = asio::buffer(text.data(), text.size());
    write_began_ = std::chrono::steady_clock::now();
    auto [ec, size] = co_await stream_->ws.async_write(buffer, kContinuing);
    write_began_.reset();
    co_return ec;
}

asio::awaitable<ErrorCode> LinkConnection::ping() {
    // Beast lets one ping go out beside the writer's message.
    auto [ec] = co_await stream_->ws.async_ping({}, kUseTuple);
    co_return ec;
}

void LinkConnection::on_pong(std::function<void()> pong) {
    stream_->ws.control_callback(
        [pong = std::move(pong)](websocket::frame_type kind, boost::beast::string_view) {
            if (kind == websocket::frame_type::pong) pong();
        });
}

void LinkConnection::cancel() {
    ErrorCode ignored;
    stream_->ws.next_layer().next_layer().cancel(ignored);
}

void LinkConnection::close() {
    closed_by_us_ = true;
    ended_.cancel();
    stream_->ws.next_layer().close();
}

void LinkConnection::give_way(std::string newcomer) {
    // The proof runs on the strand too: checked here, it came either before this or not at all.
    if (proven_ || closed_by_us_) return;
    gave_way_to_ = std::move(newcomer);
    closed_by_us_ = true;
    ended_.cancel();
    stream_->ws.next_layer().reset();
}

std::function<void()> LinkConnection::closer(const std::shared_ptr<LinkConnection>& conn) {
    return on_strand(conn, [](LinkConnection& c) { c.close(); });
}

std::function<void(const std::string&)> LinkConnection::guest_closer(
    const std::shared_ptr<LinkConnection>& conn) {
    return on_strand<std::string>(
        conn, [](LinkConnection& c, std::string newcomer) { c.give_way(std::move(newcomer)); });
}

bool LinkConnection::closed_by_peer(const ErrorCode& ec) {
    return ec == websocket::error::closed;
}

bool LinkConnection::stream_ended(const ErrorCode& ec) {
    return ec == asio::error::eof || ec == boost::beast::http::error::end_of_stream;
}

std::string websocket_error(const ErrorCode& ec) {
    return fmt::format("websocket error: {}", ec.message());
}

}  // namespace yelt::link

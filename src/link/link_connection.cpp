// The link's one WebSocket on the server side. The WebSocket sits right on the TCP socket: a timed
// stream in between would hand every completed read and write to another thread (its operations
// drop the hint that they continue the operation that started them), which cost more than the
// file pieces' cryptography. The handshake's time limits are timers instead.
#include "link/link_connection.hpp"

#include <fmt/format.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket.hpp>

#include "link/continuing.hpp"

namespace yelt::link {

namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

struct LinkConnection::Stream {
    explicit Stream(LinkSocket socket) : ws(std::move(socket)) {}

    websocket::stream<tcp::socket> ws;
    // A flat buffer holds a message in one piece: it is read in place.
    boost::beast::flat_buffer buffer;
};

LinkConnection::LinkConnection(LinkSocket socket)
    : stream_(std::make_unique<Stream>(std::move(socket))) {}

LinkConnection::~LinkConnection() = default;

async::Executor LinkConnection::executor() const {
    return stream_->ws.get_executor();
}

asio::awaitable<ErrorCode> LinkConnection::upgrade() {
    auto [ec] = co_await stream_->ws.async_accept(kUseTuple);
    if (!ec) {
        ErrorCode ignored;
        stream_->ws.next_layer().set_option(tcp::no_delay(true), ignored);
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
    auto [ec, size] = co_await stream_->ws.async_write(buffer, kContinuing);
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
    stream_->ws.next_layer().cancel(ignored);
}

void LinkConnection::close() {
    closed_by_us = true;
    ended.cancel();
    ErrorCode ignored;
    stream_->ws.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    stream_->ws.next_layer().close(ignored);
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

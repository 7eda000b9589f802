#pragma once
// One accepted connection of the link server, shared by its handshake, its session's writer, its
// read loop and its pings. Everything that touches it runs on its strand (the socket's executor),
// so it needs no lock. Included by the link server's own sources only: it brings in Beast.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "common/awaitable.hpp"
#include "common/cancel_token.hpp"

namespace yelt::link {

using LinkWebSocket = boost::beast::websocket::stream<asio::ip::tcp::socket>;

struct LinkConnection {
    explicit LinkConnection(asio::ip::tcp::socket socket) : ws(std::move(socket)) {}

    // Closes the TCP connection without a WebSocket closing handshake; pending reads and writes
    // end at once, and so does whatever the WebSocket layer was doing on its own (a teardown
    // after a close frame reads on until the peer closes, whatever a cancel says).
    void close();

    LinkWebSocket ws;
    bool closed_by_us = false;
    // Cancelled by close(): what the session awaits besides its reads ends with it.
    async::CancelToken ended;
    // Its session went live: how it ends is always logged.
    bool welcomed = false;
    // When the write in progress began; empty between writes.
    std::optional<std::chrono::steady_clock::time_point> write_began;
    // While the read loop waits for a file reception's disk to catch up it reads nothing, pongs
    // included: the session is busy, not dead.
    bool waiting_for_room = false;
    // While a ping asks whether the phone is still there: a pong sets pong_seen and cancels the
    // timer.
    std::shared_ptr<asio::steady_timer> pong_wait;
    bool pong_seen = false;
};

// The end of the stream, as the WebSocket layer reports it.
[[nodiscard]] bool stream_ended(const boost::system::error_code& ec);
// "websocket error: {}" with the error's text.
[[nodiscard]] std::string websocket_error(const boost::system::error_code& ec);

}  // namespace yelt::link

#pragma once
// One accepted connection of the link server, shared by its handshake, its session's writer, its
// read loop and its pings. Everything that touches it runs on its strand (executor()), so it needs
// no lock. The WebSocket itself stays in the source file: Beast is expensive to compile.

#include <boost/asio/basic_stream_socket.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/awaitable.hpp"
#include "common/cancel_token.hpp"

namespace boost::asio::ip {
class tcp;
}

namespace yelt::link {

using LinkSocket = asio::basic_stream_socket<asio::ip::tcp, asio::any_io_executor>;
using ErrorCode = boost::system::error_code;

// A ping's wait for its pong, as the session's ping keeps it.
struct PongWait;

class LinkConnection {
  public:
    // The socket's executor is the connection's strand.
    explicit LinkConnection(LinkSocket socket);
    ~LinkConnection();
    LinkConnection(const LinkConnection&) = delete;
    LinkConnection& operator=(const LinkConnection&) = delete;

    [[nodiscard]] async::Executor executor() const;

    // The server side of the WebSocket upgrade; then no delay on the socket.
    [[nodiscard]] asio::awaitable<ErrorCode> upgrade();
    // The largest message (and frame) a read takes.
    void limit_messages(std::size_t bytes);

    struct Read {
        ErrorCode ec;
        bool text = false;
    };
    // The next message, held in the connection's buffer until the next read (message()). Its
    // completion runs on the thread that started it when it can (a hand-off between threads per
    // message cost more than the message's cryptography).
    [[nodiscard]] asio::awaitable<Read> read();
    [[nodiscard]] std::string_view message() const;
    // One text message, as one frame; completes like read().
    [[nodiscard]] asio::awaitable<ErrorCode> write_text(std::string_view text);
    [[nodiscard]] asio::awaitable<ErrorCode> ping();
    // Called on every pong a read meets.
    void on_pong(std::function<void()> pong);

    // Ends the reads and writes pending now; the connection stays open. What the WebSocket layer
    // does on its own (a teardown after a close frame reads on until the peer closes) goes on.
    void cancel();
    // Closes the TCP connection without a WebSocket closing handshake: whatever is pending ends,
    // the WebSocket layer's own work included.
    void close();

    // The reads and writes a peer sees are "websocket error: {}" and the end of the stream.
    [[nodiscard]] static bool closed_by_peer(const ErrorCode& ec);
    [[nodiscard]] static bool stream_ended(const ErrorCode& ec);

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
    // While a ping asks whether the phone is still there.
    std::shared_ptr<PongWait> pong_wait;

  private:
    struct Stream;
    std::unique_ptr<Stream> stream_;
};

// "websocket error: {}" with the error's text.
[[nodiscard]] std::string websocket_error(const ErrorCode& ec);

}  // namespace yelt::link

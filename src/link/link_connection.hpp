#pragma once
// One accepted connection of the link server, shared by its handshake, its session's writer, its
// read loop and its pings. Everything that touches it runs on its strand (executor()), so it needs
// no lock. The WebSocket itself stays in the source file: Beast is expensive to compile.
//
// A WebSocket that fails (a frame that breaks the protocol or is over the size limit) or is closed
// by the phone sends its close frame and closes its TCP connection at once: a peer that keeps its
// socket open holds nothing of the PC's after that.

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

class LinkConnection {
  public:
    // The socket's executor is the connection's strand.
    explicit LinkConnection(LinkSocket socket);
    ~LinkConnection();
    LinkConnection(const LinkConnection&) = delete;
    LinkConnection& operator=(const LinkConnection&) = delete;

    [[nodiscard]] async::Executor executor() const;

    // The server side of the WebSocket upgrade; then no delay on the socket. `accepting` is called
    // once the request is found good, before the answer goes out: what it records is there by the
    // time the peer learns that it is upgraded.
    [[nodiscard]] asio::awaitable<ErrorCode> upgrade(std::function<void()> accepting = {});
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

    // Ends the reads and writes pending now; the connection stays open.
    void cancel();
    // Closes the TCP connection without a WebSocket closing handshake: whatever is pending ends,
    // the WebSocket layer's own work included.
    void close();
    // On the strand, for a guest that gives way to a newcomer from `newcomer`: reset (which leaves
    // the PC nothing to keep for the connection, no TIME_WAIT) unless it has proven itself
    // meanwhile. Its place went to the newcomer all the same; a proven session has no place to
    // give up, so the choice no longer concerns it.
    void give_way(std::string newcomer);
    // close() and give_way() for any thread: posted to the connection's strand; nothing once the
    // connection is gone. Hold no executor, so they may outlive the runtime.
    [[nodiscard]] static std::function<void()> closer(const std::shared_ptr<LinkConnection>& conn);
    [[nodiscard]] static std::function<void(const std::string&)> guest_closer(
        const std::shared_ptr<LinkConnection>& conn);

    // The reads and writes a peer sees are "websocket error: {}" and the end of the stream.
    [[nodiscard]] static bool closed_by_peer(const ErrorCode& ec);
    [[nodiscard]] static bool stream_ended(const ErrorCode& ec);

    // Its first sealed message opened: how it ends is always logged from now on.
    void mark_proven() { proven_ = true; }
    [[nodiscard]] bool proven() const { return proven_; }
    // The newcomer's address when the connection was reset to make room for it.
    [[nodiscard]] const std::optional<std::string>& gave_way_to() const { return gave_way_to_; }
    // Whether this side closed the connection (close()).
    [[nodiscard]] bool closed_by_us() const { return closed_by_us_; }
    // Cancelled by close(): what the session awaits besides its reads ends with it.
    [[nodiscard]] const async::CancelToken& ended() const { return ended_; }
    // When the write in progress began; empty between writes.
    [[nodiscard]] std::optional<std::chrono::steady_clock::time_point> write_began() const {
        return write_began_;
    }
    // While the read loop waits for a file reception's disk to catch up it reads nothing, pongs
    // included: the session is busy, not dead.
    [[nodiscard]] bool waiting_for_room() const { return waiting_for_room_; }
    void set_waiting_for_room(bool waiting) { waiting_for_room_ = waiting; }

  private:
    struct Stream;
    std::unique_ptr<Stream> stream_;
    bool proven_ = false;
    bool closed_by_us_ = false;
    std::optional<std::string> gave_way_to_;
    async::CancelToken ended_;
    std::optional<std::chrono::steady_clock::time_point> write_began_;
    bool waiting_for_room_ = false;
};

// "websocket error: {}" with the error's text.
[[nodiscard]] std::string websocket_error(const ErrorCode& ec);

}  // namespace yelt::link

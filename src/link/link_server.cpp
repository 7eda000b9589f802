// The link's only WebSocket code: the listener, the handshake's reads and writes, the session's
// writer and read loop. Each connection runs on a strand of its own, which its writer and its read
// loop share, so the stream is never touched from two threads at once. The WebSocket sits right on
// the TCP socket: a timed stream in between would hand every completed read and write to another
// thread (its operations drop the hint that they continue the operation that started them), which
// cost more than the file pieces' cryptography. The handshake's time limits are timers instead.
#include "link/link_server.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <optional>
#include <type_traits>
#include <utility>

#include "common/cancel_token.hpp"
#include "common/crypto.hpp"
#include "common/limited_wait.hpp"
#include "common/log.hpp"
#include "common/spawn.hpp"
#include "common/wakeup.hpp"
#include "link/envelope.hpp"
#include "link/handshake.hpp"
#include "link/inbound_dispatch.hpp"
#include "link/line_budget.hpp"
#include "link/link_state.hpp"
#include "link/roster.hpp"
#include "link/stall_watch.hpp"

namespace yelt::link::detail {

// The completion token of the session's reads and writes: use_awaitable, whose handler also tells
// Asio that it continues the flow of work that started the operation. A read or write that can
// complete at once (the socket holds the data, or has room for it) then resumes its coroutine on
// the thread that started it, where it would otherwise be queued for another thread, woken for it
// alone: a hand-off between threads for every message read or written, which cost more than the
// message's cryptography. The hint changes only which thread runs the completion.
struct Continuing {};

template <typename Handler>
class ContinuingHandler {
  public:
    explicit ContinuingHandler(Handler handler) : handler_(std::move(handler)) {}

    template <typename... Args>
    void operator()(Args&&... args) {
        std::move(handler_)(std::forward<Args>(args)...);
    }

    friend bool asio_handler_is_continuation(ContinuingHandler*) { return true; }

    Handler handler_;
};

}  // namespace yelt::link::detail

namespace boost::asio {

template <typename... Signatures>
struct async_result<yelt::link::detail::Continuing, Signatures...>
    : async_result<use_awaitable_t<>, Signatures...> {
    using Base = async_result<use_awaitable_t<>, Signatures...>;

    template <typename Initiation>
    struct InitWrapper {
        template <typename Handler, typename... Args>
        void operator()(Handler&& handler, Args&&... args) {
            std::move(initiation)(yelt::link::detail::ContinuingHandler<std::decay_t<Handler>>(
                                      std::forward<Handler>(handler)),
                                  std::forward<Args>(args)...);
        }
        Initiation initiation;
    };

    template <typename Initiation, typename RawToken, typename... Args>
    static auto initiate(Initiation&& initiation, RawToken&&, Args&&... args) {
        return Base::initiate(
            InitWrapper<std::decay_t<Initiation>>{std::forward<Initiation>(initiation)},
            use_awaitable, std::forward<Args>(args)...);
    }
};

// The wrapped handler's executor, allocator and cancellation slot are the handler's own.
template <template <typename, typename> class Associator, typename Handler,
          typename DefaultCandidate>
struct associator<Associator, yelt::link::detail::ContinuingHandler<Handler>, DefaultCandidate>
    : Associator<Handler, DefaultCandidate> {
    static typename Associator<Handler, DefaultCandidate>::type get(
        const yelt::link::detail::ContinuingHandler<Handler>& h) noexcept {
        return Associator<Handler, DefaultCandidate>::get(h.handler_);
    }
    static auto get(const yelt::link::detail::ContinuingHandler<Handler>& h,
                    const DefaultCandidate& c) noexcept {
        return Associator<Handler, DefaultCandidate>::get(h.handler_, c);
    }
};

}  // namespace boost::asio

namespace yelt::link {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kContinuing = asio::as_tuple(detail::Continuing{});
constexpr std::chrono::milliseconds kAcceptPause{100};

using WebSocket = websocket::stream<tcp::socket>;
using Clock = std::chrono::steady_clock;

// One accepted connection, shared by its handshake, its session's writer and its read loop.
struct Connection {
    explicit Connection(tcp::socket socket) : ws(std::move(socket)) {}

    // Closes the TCP connection without a WebSocket closing handshake; pending reads and writes
    // end at once. Called on the connection's strand only.
    void close() {
        closed_by_us = true;
        ended.cancel();
        beast::error_code ignored;
        ws.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
        ws.next_layer().close(ignored);
    }

    WebSocket ws;
    bool closed_by_us = false;
    // Cancelled by close(): what the session awaits besides its reads ends with it.
    async::CancelToken ended;
    bool welcomed = false;
    // When the write in progress began; empty between writes.
    std::optional<std::chrono::steady_clock::time_point> write_began;
};

// The connections between accept and WELCOME; the accept loop waits while too many are.
struct Handshakes {
    std::atomic<std::size_t> count{0};
    async::Wakeup slot_freed;  // the accept loop is its only waiter
};

// A place among the connections that are between accept and WELCOME.
class HandshakeSlot {
  public:
    explicit HandshakeSlot(std::shared_ptr<Handshakes> handshakes)
        : handshakes_(std::move(handshakes)) {
        ++handshakes_->count;
    }
    HandshakeSlot(HandshakeSlot&& other) noexcept = default;
    HandshakeSlot& operator=(HandshakeSlot&&) = delete;
    ~HandshakeSlot() { release(); }
    void release() {
        if (!handshakes_) return;
        --handshakes_->count;
        handshakes_->slot_freed.notify();
        handshakes_.reset();
    }

  private:
    std::shared_ptr<Handshakes> handshakes_;
};

using Keys = std::shared_ptr<const SessionKeys>;

// A time limit on a step of the handshake: when it passes before the step is over, the connection
// is closed, which ends the step's read or write with an error that the caller reports as the
// time-out. Runs on the connection's strand, as its timer does.
class HandshakeDeadline {
  public:
    HandshakeDeadline(const std::shared_ptr<Connection>& conn, Clock::time_point deadline)
        : timer_(conn->ws.get_executor()), expired_(std::make_shared<bool>(false)) {
        timer_.expires_at(deadline);
        timer_.async_wait([conn, expired = expired_](const beast::error_code& ec) {
            if (ec || conn->closed_by_us) return;
            *expired = true;
            conn->close();
        });
    }
    HandshakeDeadline(const HandshakeDeadline&) = delete;
    HandshakeDeadline& operator=(const HandshakeDeadline&) = delete;
    ~HandshakeDeadline() { timer_.cancel(); }

    [[nodiscard]] bool expired() const { return *expired_; }

  private:
    asio::steady_timer timer_;
    std::shared_ptr<bool> expired_;
};

std::string websocket_error(const beast::error_code& ec) {
    return fmt::format("websocket error: {}", ec.message());
}

bool stream_ended(const beast::error_code& ec) {
    return ec == asio::error::eof || ec == beast::http::error::end_of_stream;
}

// Upgrade and the HELLO's text, within the two time limits.
asio::awaitable<std::expected<std::string, std::string>> read_hello(
    std::shared_ptr<Connection> conn, LinkServerOptions options) {
    WebSocket& ws = conn->ws;
    ws.read_message_max(kMaxHandshakeMessageBytes);
    {
        const HandshakeDeadline upgrade(conn, Clock::now() + options.upgrade_limit);
        auto [accept_ec] = co_await ws.async_accept(kUseTuple);
        if (upgrade.expired()) accept_ec = beast::error::timeout;
        if (accept_ec)
            co_return std::unexpected(
                fmt::format("websocket accept failed: {}", accept_ec.message()));
    }
    beast::error_code ignored;
    ws.next_layer().set_option(tcp::no_delay(true), ignored);

    // Messages that are not text do not move the deadline.
    const HandshakeDeadline hello(conn, Clock::now() + options.hello_limit);
    beast::flat_buffer buffer;
    for (;;) {
        buffer.clear();
        auto [ec, size] = co_await ws.async_read(buffer, kUseTuple);
        if (hello.expired()) co_return std::unexpected("handshake timeout");
        if (ec == websocket::error::closed)
            co_return std::unexpected("connection closed during handshake");
        if (stream_ended(ec)) co_return std::unexpected("connection ended during handshake");
        if (ec) co_return std::unexpected(websocket_error(ec));
        if (ws.got_text()) break;
    }
    co_return beast::buffers_to_string(buffer.data());
}

// One text message, bounded in time while the handshake lasts (a refused phone that stops
// reading must not hold its connection open).
asio::awaitable<beast::error_code> send_handshake_text(std::shared_ptr<Connection> conn,
                                                       std::string text,
                                                       std::chrono::milliseconds limit) {
    conn->ws.text(true);
    const HandshakeDeadline deadline(conn, Clock::now() + limit);
    auto buffer = asio::buffer(text);
    auto [ec, size] = co_await conn->ws.async_write(buffer, kUseTuple);
    if (deadline.expired()) ec = beast::error::timeout;
    co_return ec;
}

// Seals every queued frame text and sends it, in queue order, until the queue closes or a send
// fails; then closes the connection, which ends the session's read loop too.
asio::awaitable<void> connection_writer(std::shared_ptr<Connection> conn,
                                        std::shared_ptr<SessionReceiver> outgoing, Keys keys) {
    conn->ws.text(true);
    // One WebSocket frame per message: split into the default 4 KiB fragments, a file chunk's
    // message took some twenty writes.
    conn->ws.auto_fragment(false);
    std::string envelope;  // reused for every message
    for (;;) {
        auto next = co_await outgoing->receive();
        if (!next) break;
        EnvelopeNonce nonce{};
        crypto::random_fill(nonce);
        auto sealed = seal_envelope_into(keys->server_to_client.span(), nonce, *next, envelope);
        if (!sealed) {
            log::error(kServerLogTarget, fmt::format("link: seal failed: {}", sealed.error()));
            continue;
        }
        auto buffer = asio::buffer(envelope);
        conn->write_began = std::chrono::steady_clock::now();
        auto [ec, size] = co_await conn->ws.async_write(buffer, kContinuing);
        conn->write_began.reset();
        if (ec) break;
    }
    conn->close();
}

// Closes the session of a phone that has stopped reading: its queue stayed over its bound, or one
// write waited, for `limit`. Closing wakes every sender that waits for room. Ends with the session.
// The queue is shared with the writer, but only senders keep it open: the writer still ends when
// the session's entry goes, and closes the connection, which ends this watch.
asio::awaitable<void> watch_session(std::shared_ptr<Connection> conn,
                                    std::shared_ptr<SessionReceiver> outgoing, std::string id,
                                    std::chrono::milliseconds limit) {
    StallProbe probe{
        [conn] { return conn->closed_by_us; },
        [conn, outgoing] { return earliest(outgoing->over_bound_since(), conn->write_began); }};
    const bool stalled = co_await stalled_for(std::move(probe), limit);
    if (!stalled) co_return;
    log::warn(kServerLogTarget, fmt::format("link: closing session of {}: peer not reading", id));
    conn->close();
}

// The session's read loop: every text message is opened and dispatched before the next is read.
asio::awaitable<std::expected<void, std::string>> handle_link_message(
    std::shared_ptr<LinkState> link, DeviceIdentity device, Keys keys,
    std::shared_ptr<Connection> conn) {
    NonceMemory nonces;
    OpenBuffers opening;
    beast::flat_buffer buffer;
    RoomWait room;
    for (;;) {
        buffer.clear();
        auto [ec, size] = co_await conn->ws.async_read(buffer, kContinuing);
        // A connection that this side closed (its session was replaced or removed, or a send
        // failed) ends normally.
        if (conn->closed_by_us) co_return std::expected<void, std::string>();
        if (ec == websocket::error::closed || stream_ended(ec))
            co_return std::expected<void, std::string>();
        if (ec) co_return std::unexpected(websocket_error(ec));
        if (!conn->ws.got_text()) continue;
        // A flat buffer holds the message in one piece: read in place.
        const std::string_view text(static_cast<const char*>(buffer.data().data()),
                                    buffer.data().size());
        const InboundText outcome = receive_sealed_text(
            *link, device, keys->client_to_server.span(), nonces, opening, text, &room);
        if (outcome == InboundText::NonceMemoryFull)
            co_return std::unexpected("too many frames in one session: reconnect for fresh keys");
        // A file reception whose disk lags behind: nothing more is read until it has caught up,
        // or until the session is closed (replaced, unpaired, or its writer gone) meanwhile.
        if (room) {
            auto caught_up = std::exchange(room, RoomWait())();
            auto waited = co_await async::unless_cancelled(std::move(caught_up), conn->ended);
            if (!waited) co_return std::expected<void, std::string>();
        }
    }
}

asio::awaitable<std::expected<void, std::string>> run_session(
    std::shared_ptr<LinkState> link, std::shared_ptr<Connection> conn, AdmittedDevice admitted,
    std::chrono::milliseconds stall_limit) {
    auto keys = std::make_shared<SessionKeys>();
    keys->server_to_client = std::move(admitted.keys.server_to_client);
    keys->client_to_server = std::move(admitted.keys.client_to_server);
    const std::string id = admitted.device_id;
    const std::string name = admitted.name;
    const DeviceIdentity identity{admitted.device_id, admitted.pubkey_b64};

    const std::uint64_t serial = link->take_connection_serial();
    auto [sender, receiver] = make_session_queue();
    DeviceConnection entry{id, name, admitted.pubkey_b64, std::move(sender), serial};
    // A replaced session ends once its entry is dropped, and then logs "disconnected": it is kept
    // until this one has logged "connected", so the lines come in the order of the events.
    std::optional<DeviceConnection> replaced;
    switch (link->admit_session(std::move(entry), &replaced)) {
        case SessionAdmission::NotPaired:
            co_return std::unexpected(fmt::format("device {} is no longer paired", id));
        case SessionAdmission::DeviceIdTaken:
            co_return std::unexpected(fmt::format("device id {} is held by another device", id));
        case SessionAdmission::Replaced:
            log::info(
                kServerLogTarget,
                fmt::format("link: device '{}' ({}) reconnected — replacing session", name, id));
            break;
        case SessionAdmission::Registered:
            break;
    }
    push_roster(*link);
    log::info(kServerLogTarget, fmt::format("link: device '{}' ({}) connected", name, id));
    replaced.reset();

    auto executor = co_await asio::this_coro::executor;
    auto queue = std::make_shared<SessionReceiver>(std::move(receiver));
    async::spawn(executor, "link session writer", connection_writer(conn, queue, keys));
    async::spawn(executor, "link session watch", watch_session(conn, queue, id, stall_limit));

    auto result = co_await handle_link_message(link, identity, keys, conn);

    link->unregister_session(id, serial);
    conn->close();  // stops the writer, whether or not it has ended
    push_roster(*link);
    log::info(kServerLogTarget, fmt::format("link: device '{}' ({}) disconnected", name, id));
    co_return result;
}

asio::awaitable<std::expected<void, std::string>> handle_connection(
    std::shared_ptr<Connection> conn, std::shared_ptr<LinkState> link, LinkServerOptions options,
    HandshakeSlot slot) {
    auto hello = co_await read_hello(conn, options);
    if (!hello) co_return std::unexpected(std::move(hello).error());

    auto admitted = co_await admit_device(link, std::move(*hello));
    if (!admitted) {
        if (admitted.error().error_frame)
            (void)co_await send_handshake_text(conn, *admitted.error().error_frame,
                                               options.hello_limit);
        co_return std::unexpected(std::move(admitted.error().reason));
    }
    auto sent = co_await send_handshake_text(conn, admitted->welcome_json, options.hello_limit);
    if (sent) co_return std::unexpected(fmt::format("failed to send WELCOME: {}", sent.message()));
    slot.release();
    conn->welcomed = true;
    conn->ws.read_message_max(kMaxMessageBytes);

    auto result = co_await run_session(link, conn, std::move(*admitted), options.stall_limit);
    co_return result;
}

asio::awaitable<void> serve_connection(tcp::socket socket, std::string peer,
                                       std::shared_ptr<LinkState> link, LinkServerOptions options,
                                       HandshakeSlot slot, std::shared_ptr<LineBudget> budget) {
    auto conn = std::make_shared<Connection>(std::move(socket));
    auto result =
        co_await handle_connection(conn, std::move(link), std::move(options), std::move(slot));
    // Anyone on the network can end connections before WELCOME as fast as they like.
    if (!result && (conn->welcomed || budget->take()))
        log::warn(kServerLogTarget,
                  fmt::format("link: connection from {} ended: {}", peer, result.error()));
    // Dropping the last reference closes the TCP connection.
}

std::string describe_peer(const tcp::socket& socket) {
    beast::error_code ec;
    auto endpoint = socket.remote_endpoint(ec);
    if (ec) return "unknown peer";
    return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

// A listener on the address and port, or the system's error.
std::expected<void, beast::error_code> listen_on(tcp::acceptor& acceptor,
                                                 const asio::ip::address& address,
                                                 std::uint16_t port) {
    beast::error_code ec;
    acceptor.open(tcp::v4(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(tcp::endpoint(address, port), ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) return {};
    beast::error_code ignored;
    acceptor.close(ignored);
    return std::unexpected(ec);
}

bool out_of_descriptors(const beast::error_code& ec) {
    return ec == asio::error::no_descriptors || ec.value() == ENFILE;
}

asio::awaitable<void> link_server_task(std::shared_ptr<LinkState> link, LinkServerOptions options) {
    auto result = co_await run_link_server(std::move(link), std::move(options));
    if (!result)
        log::error(log::kAppTarget, "link server exited", {log::display("error", result.error())});
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> run_link_server(std::shared_ptr<LinkState> link,
                                                                  LinkServerOptions options) {
    auto executor = co_await asio::this_coro::executor;
    beast::error_code address_ec;
    const auto address = asio::ip::make_address_v4(options.address, address_ec);
    if (address_ec)
        co_return std::unexpected(
            fmt::format("could not bind link server: {}", address_ec.message()));

    tcp::acceptor acceptor(executor);
    bool bound = false;
    for (unsigned port = options.first_port; port <= options.last_port && port != 0; ++port) {
        if (listen_on(acceptor, address, static_cast<std::uint16_t>(port))) {
            bound = true;
            break;
        }
    }
    if (!bound) {
        auto any = listen_on(acceptor, address, 0);
        if (!any)
            co_return std::unexpected(
                fmt::format("could not bind link server: {}", any.error().message()));
    }
    beast::error_code local_ec;
    const auto local = acceptor.local_endpoint(local_ec);
    if (local_ec) co_return std::unexpected(local_ec.message());
    link->set_link_port(local.port());
    log::info(kServerLogTarget,
              fmt::format("YELT link server listening on {}:{}", options.address, local.port()));

    auto handshakes = std::make_shared<Handshakes>();
    auto budget = std::make_shared<LineBudget>(kUnwelcomedLinesPerSecond);
    async::spawn(executor, "link log summary",
                 budget->summarise("link: connections that ended before their handshake"));
    asio::steady_timer pause(executor);
    for (;;) {
        // Further connections wait in the listener's backlog meanwhile.
        while (handshakes->count.load() >= options.max_handshakes)
            co_await handshakes->slot_freed.wait();
        asio::any_io_executor strand = asio::make_strand(executor);
        auto [ec, socket] = co_await acceptor.async_accept(strand, kUseTuple);
        if (ec) {
            log::warn(kServerLogTarget, fmt::format("link: accept error: {}", ec.message()));
            // Without descriptors the accept fails again at once: give closing connections a
            // moment instead of spinning.
            if (out_of_descriptors(ec)) {
                pause.expires_after(kAcceptPause);
                auto [pause_ec] = co_await pause.async_wait(kUseTuple);
                (void)pause_ec;
            }
            continue;
        }
        std::string peer = describe_peer(socket);
        if (budget->take())
            log::info(kServerLogTarget, fmt::format("link: incoming connection from {}", peer));
        HandshakeSlot slot(handshakes);
        async::spawn(strand, "link connection",
                     serve_connection(std::move(socket), std::move(peer), link, options,
                                      std::move(slot), budget));
    }
}

void spawn_link_server(const async::Executor& executor, std::shared_ptr<LinkState> link,
                       LinkServerOptions options) {
    async::spawn(executor, "link server", link_server_task(std::move(link), std::move(options)));
}

}  // namespace yelt::link

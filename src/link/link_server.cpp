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
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <mutex>
#include <optional>
#include <type_traits>
#include <unordered_map>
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
#include "link/session_lines.hpp"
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
    // Its session went live: how it ends is always logged.
    bool welcomed = false;
    // When the write in progress began; empty between writes.
    std::optional<std::chrono::steady_clock::time_point> write_began;
    // While a ping asks whether the phone is still there: a pong sets pong_seen and cancels the
    // timer.
    std::shared_ptr<asio::steady_timer> pong_wait;
    bool pong_seen = false;
};

// The connections between accept and WELCOME, in all and by address; the accept loop waits while
// too many are in all.
struct Handshakes {
    std::atomic<std::size_t> count{0};
    async::Wakeup slot_freed;  // the accept loop is its only waiter
    std::mutex mutex;
    std::unordered_map<std::string, std::size_t> by_address;  // guarded by mutex
};

// A place among the connections that are between accept and WELCOME.
class HandshakeSlot {
  public:
    // None when `address` holds `limit` places already.
    static std::optional<HandshakeSlot> take(std::shared_ptr<Handshakes> handshakes,
                                             std::string address, std::size_t limit) {
        {
            std::lock_guard lock(handshakes->mutex);
            std::size_t& held = handshakes->by_address[address];
            if (held >= limit) return std::nullopt;
            ++held;
        }
        ++handshakes->count;
        return HandshakeSlot(std::move(handshakes), std::move(address));
    }
    HandshakeSlot(HandshakeSlot&& other) noexcept = default;
    HandshakeSlot& operator=(HandshakeSlot&&) = delete;
    ~HandshakeSlot() { release(); }
    void release() {
        if (!handshakes_) return;
        {
            std::lock_guard lock(handshakes_->mutex);
            auto it = handshakes_->by_address.find(address_);
            if (it != handshakes_->by_address.end() && --it->second == 0)
                handshakes_->by_address.erase(it);
        }
        --handshakes_->count;
        handshakes_->slot_freed.notify();
        handshakes_.reset();
    }

  private:
    HandshakeSlot(std::shared_ptr<Handshakes> handshakes, std::string address)
        : handshakes_(std::move(handshakes)), address_(std::move(address)) {}

    std::shared_ptr<Handshakes> handshakes_;
    std::string address_;
};

using Keys = std::shared_ptr<const SessionKeys>;

// A time limit on a step of the handshake: when it passes before the step is over, the step's
// pending reads and writes are cancelled, and the caller reports the time-out. A step that has
// completed stands, even when its completion and the timer's were both queued: the cancel then
// finds nothing to end, and once the step is over the timer does nothing (cancelling a timer does
// not recall a completion already queued). Runs on the connection's strand, as its timer does.
class HandshakeDeadline {
  public:
    HandshakeDeadline(const std::shared_ptr<Connection>& conn, Clock::time_point deadline)
        : timer_(conn->ws.get_executor()), state_(std::make_shared<State>()) {
        timer_.expires_at(deadline);
        timer_.async_wait([conn, state = state_](const beast::error_code& ec) {
            if (ec || state->over || conn->closed_by_us) return;
            state->expired = true;
            beast::error_code ignored;
            conn->ws.next_layer().cancel(ignored);
        });
    }
    HandshakeDeadline(const HandshakeDeadline&) = delete;
    HandshakeDeadline& operator=(const HandshakeDeadline&) = delete;
    ~HandshakeDeadline() {
        state_->over = true;
        timer_.cancel();
    }

    // Whether the limit passed while the step was pending; only a step that failed timed out.
    [[nodiscard]] bool expired() const { return state_->expired; }

  private:
    struct State {
        bool over = false;
        bool expired = false;
    };
    asio::steady_timer timer_;
    std::shared_ptr<State> state_;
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
        if (accept_ec && upgrade.expired()) accept_ec = beast::error::timeout;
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
        if (ec && hello.expired()) co_return std::unexpected("handshake timeout");
        if (ec == websocket::error::closed)
            co_return std::unexpected("connection closed during handshake");
        if (stream_ended(ec)) co_return std::unexpected("connection ended during handshake");
        if (ec) co_return std::unexpected(websocket_error(ec));
        if (ws.got_text()) break;
        if (hello.expired()) co_return std::unexpected("handshake timeout");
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
    if (ec && deadline.expired()) ec = beast::error::timeout;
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

// Answers whether the phone of a live session is still there: a WebSocket ping, on the session's
// strand, answered by a pong within the limit. Pongs are seen by the session's read loop.
asio::awaitable<bool> ping_on_strand(std::shared_ptr<Connection> conn,
                                     std::chrono::milliseconds limit) {
    if (conn->closed_by_us) co_return false;
    // A second question while one is open waits for the same pong.
    auto wait = conn->pong_wait;
    if (!wait) {
        wait = std::make_shared<asio::steady_timer>(conn->ws.get_executor(), limit);
        conn->pong_wait = wait;
        conn->pong_seen = false;
        // Beast lets one ping go out beside the writer's message.
        auto [ping_ec] = co_await conn->ws.async_ping({}, kUseTuple);
        if (ping_ec) {
            if (conn->pong_wait == wait) conn->pong_wait.reset();
            co_return false;
        }
    }
    // The pong may have come while the ping's completion waited its turn on the strand.
    if (!conn->pong_seen) {
        auto [ec] = co_await wait->async_wait(kUseTuple);
        (void)ec;
    }
    if (conn->pong_wait == wait) conn->pong_wait.reset();
    co_return conn->pong_seen && !conn->closed_by_us;
}

asio::awaitable<bool> ping_session(std::weak_ptr<Connection> weak,
                                   std::chrono::milliseconds limit) {
    auto conn = weak.lock();
    if (!conn) co_return false;
    auto strand = conn->ws.get_executor();
    auto answered =
        asio::co_spawn(strand, ping_on_strand(std::move(conn), limit), asio::use_awaitable);
    co_return co_await std::move(answered);
}

class SessionPing final : public SessionProbe {
  public:
    explicit SessionPing(const std::shared_ptr<Connection>& conn) : conn_(conn) {}
    asio::awaitable<bool> answers_within(std::chrono::milliseconds limit) override {
        return ping_session(conn_, limit);
    }

  private:
    std::weak_ptr<Connection> conn_;
};

// A connection past its WELCOME: who it is, its keys and queue. Touched on its connection's strand
// only. Until it is live it is its key's candidate: registered nowhere but in the candidates, it
// receives nothing.
struct Session {
    Session(std::shared_ptr<LinkState> l, std::shared_ptr<Connection> c, LinkServerOptions o)
        : link(std::move(l)),
          conn(std::move(c)),
          options(std::move(o)),
          proof_timer(conn->ws.get_executor()) {}

    std::shared_ptr<LinkState> link;
    std::shared_ptr<Connection> conn;
    LinkServerOptions options;
    Keys keys;
    DeviceIdentity identity;
    std::string name;
    std::uint64_t serial = 0;
    std::shared_ptr<SessionReceiver> queue;
    bool live = false;
    // Why a candidate was closed by this side.
    std::optional<std::string> end_text;
    asio::steady_timer proof_timer;
};

// Held while a device's connect or disconnect lines are written, so that they reach the log in
// the order of the events although sessions end on any of the runtime's threads.
std::mutex& device_lines_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Registered in the session table: announce it, log it, and start the writer and the stall watch.
// A replaced session ends once its entry is dropped, and then logs "disconnected": it is kept
// until this one has logged "connected", so the lines come in the order of the events.
void go_live(Session& s, SessionAdmission how, std::optional<DeviceConnection>& replaced) {
    s.live = true;
    s.conn->welcomed = true;
    const std::string& id = s.identity.device_id;
    push_roster(*s.link);
    {
        // Another session's "disconnected", written on another thread, never falls between a
        // "reconnected" and its "connected".
        std::lock_guard lines(device_lines_mutex());
        if (how == SessionAdmission::Replaced)
            log::info(
                kServerLogTarget,
                fmt::format("link: device '{}' ({}) reconnected — replacing session", s.name, id));
        log::info(kServerLogTarget, fmt::format("link: device '{}' ({}) connected", s.name, id));
    }
    replaced.reset();

    const async::Executor executor = s.conn->ws.get_executor();
    async::spawn(executor, "link session writer", connection_writer(s.conn, s.queue, s.keys));
    async::spawn(executor, "link session watch",
                 watch_session(s.conn, s.queue, id, s.options.stall_limit));
}

// The candidate takes its key's live session's place (or an empty one).
std::expected<void, std::string> promote(Session& s) {
    std::optional<DeviceConnection> replaced;
    const std::string& id = s.identity.device_id;
    const auto how = s.link->promote_candidate(s.identity.pubkey_b64, s.serial, &replaced);
    switch (how) {
        case SessionAdmission::Registered:
        case SessionAdmission::Replaced:
            go_live(s, how, replaced);
            return {};
        case SessionAdmission::NotPaired:
            return std::unexpected(fmt::format("device {} is no longer paired", id));
        case SessionAdmission::DeviceIdTaken:
            return std::unexpected(fmt::format("device id {} is held by another device", id));
        case SessionAdmission::Candidate:
        case SessionAdmission::Superseded:
            break;
    }
    return std::unexpected(fmt::format("new connection of {} gave way to a newer one", id));
}

// A candidate that has sent no frame by the proof limit: the live session's phone is asked
// whether it is still there. If it answers, the candidate is closed; if not, the live session is
// the dead one and the candidate takes its place.
asio::awaitable<void> await_proof(std::shared_ptr<Session> s) {
    s->proof_timer.expires_after(s->options.proof_limit);
    auto [ec] = co_await s->proof_timer.async_wait(kUseTuple);
    // Checked whatever the timer says: its completion may have been queued before the candidate
    // proved itself or ended.
    if (ec || s->live || s->conn->closed_by_us) co_return;
    bool answers = false;
    if (auto probe = s->link->live_session_probe(s->identity.pubkey_b64)) {
        answers = true;
        if (*probe) {
            auto asked = (*probe)->answers_within(s->options.ping_limit);
            answers = co_await std::move(asked);
        }
        if (s->live || s->conn->closed_by_us) co_return;
    }
    if (answers) {
        s->end_text = fmt::format(
            "new connection of {} closed: it sent no frame and the device's session answers",
            s->identity.device_id);
        s->link->withdraw_candidate(s->identity.pubkey_b64, s->serial);
        s->conn->close();
        co_return;
    }
    auto promoted = promote(*s);
    if (!promoted) {
        s->end_text = std::move(promoted).error();
        s->conn->close();
    }
}

// What closes a candidate from outside its strand (a newer candidate of its key, an unpairing).
CandidateCloser candidate_closer(const std::shared_ptr<Connection>& conn) {
    // Holds no executor: the link state may outlive the runtime.
    return [weak = std::weak_ptr<Connection>(conn)] {
        auto c = weak.lock();
        if (!c) return;
        auto strand = c->ws.get_executor();
        asio::post(strand, [c = std::move(c)] { c->close(); });
    };
}

// The session's read loop: every text message is opened and dispatched before the next is read.
// A candidate's first text message must open under its keys; then it goes live.
asio::awaitable<std::expected<void, std::string>> handle_link_message(std::shared_ptr<Session> s) {
    LinkState& link = *s->link;
    Connection& conn = *s->conn;
    const DeviceIdentity& device = s->identity;
    const crypto::Bytes key = s->keys->client_to_server.span();
    NonceMemory nonces;
    SessionLines lines(conn.ws.get_executor(), device.device_id);
    OpenBuffers opening;
    beast::flat_buffer buffer;
    RoomWait room;
    for (;;) {
        buffer.clear();
        auto [ec, size] = co_await conn.ws.async_read(buffer, kContinuing);
        // A connection that this side closed (its session was replaced or removed, or a send
        // failed) ends normally.
        if (conn.closed_by_us) co_return std::expected<void, std::string>();
        if (ec == websocket::error::closed || stream_ended(ec))
            co_return std::expected<void, std::string>();
        if (ec) co_return std::unexpected(websocket_error(ec));
        if (!conn.ws.got_text()) continue;
        // A flat buffer holds the message in one piece: read in place.
        const std::string_view text(static_cast<const char*>(buffer.data().data()),
                                    buffer.data().size());
        if (!s->live) {
            auto proof = open_envelope_text(key, text, opening);
            if (!proof)
                co_return std::unexpected(fmt::format(
                    "new connection of {} closed: its first frame does not open under its keys "
                    "({}); the device's session stays",
                    device.device_id, proof.error().reason));
            auto promoted = promote(*s);
            if (!promoted) co_return std::unexpected(std::move(promoted).error());
        }
        const InboundText outcome =
            receive_sealed_text(link, device, key, nonces, lines, opening, text, &room);
        if (outcome == InboundText::NonceMemoryFull)
            co_return std::unexpected("too many frames in one session: reconnect for fresh keys");
        // A file reception whose disk lags behind: nothing more is read until it has caught up,
        // or until the session is closed (replaced, unpaired, or its writer gone) meanwhile.
        if (room) {
            auto caught_up = std::exchange(room, RoomWait())();
            auto waited = co_await async::unless_cancelled(std::move(caught_up), conn.ended);
            if (!waited) co_return std::expected<void, std::string>();
        }
    }
}

// Tells the session's connection of every pong, for the probe's question.
void listen_for_pongs(Connection& conn) {
    Connection* raw = &conn;  // the callback lives inside the connection
    conn.ws.control_callback([raw](websocket::frame_type kind, beast::string_view) {
        if (kind != websocket::frame_type::pong) return;
        raw->pong_seen = true;
        if (raw->pong_wait) raw->pong_wait->cancel();
    });
}

asio::awaitable<std::expected<void, std::string>> run_session(std::shared_ptr<LinkState> link,
                                                              std::shared_ptr<Connection> conn,
                                                              AdmittedDevice admitted,
                                                              LinkServerOptions options) {
    auto s = std::make_shared<Session>(link, conn, std::move(options));
    auto keys = std::make_shared<SessionKeys>();
    keys->server_to_client = std::move(admitted.keys.server_to_client);
    keys->client_to_server = std::move(admitted.keys.client_to_server);
    s->keys = std::move(keys);
    s->identity = DeviceIdentity{admitted.device_id, admitted.pubkey_b64};
    s->name = admitted.name;
    s->serial = link->take_connection_serial();
    const std::string id = admitted.device_id;

    auto [sender, receiver] = make_session_queue();
    s->queue = std::make_shared<SessionReceiver>(std::move(receiver));
    listen_for_pongs(*conn);
    std::shared_ptr<SessionProbe> probe = std::make_shared<SessionPing>(conn);
    DeviceConnection entry{id, s->name, admitted.pubkey_b64, std::move(sender), s->serial, probe};
    const auto admission = link->admit_session(std::move(entry), candidate_closer(conn));
    switch (admission) {
        case SessionAdmission::NotPaired:
            co_return std::unexpected(fmt::format("device {} is no longer paired", id));
        case SessionAdmission::DeviceIdTaken:
            co_return std::unexpected(fmt::format("device id {} is held by another device", id));
        case SessionAdmission::Candidate:
            async::spawn(conn->ws.get_executor(), "link candidate proof", await_proof(s));
            break;
        case SessionAdmission::Superseded:  // only a promotion gives these two
        case SessionAdmission::Replaced:
        case SessionAdmission::Registered: {
            std::optional<DeviceConnection> none;
            go_live(*s, SessionAdmission::Registered, none);
            break;
        }
    }

    auto result = co_await handle_link_message(s);

    if (!s->live) {
        link->withdraw_candidate(s->identity.pubkey_b64, s->serial);
        conn->close();
        s->proof_timer.cancel();
        if (s->end_text) co_return std::unexpected(*s->end_text);
        co_return result;
    }
    link->unregister_session(id, s->serial);
    conn->close();  // stops the writer, whether or not it has ended
    push_roster(*link);
    {
        std::lock_guard lines(device_lines_mutex());
        log::info(kServerLogTarget,
                  fmt::format("link: device '{}' ({}) disconnected", s->name, id));
    }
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
    conn->ws.read_message_max(kMaxMessageBytes);

    auto result = co_await run_session(link, conn, std::move(*admitted), std::move(options));
    co_return result;
}

asio::awaitable<void> serve_connection(tcp::socket socket, std::string peer,
                                       std::shared_ptr<LinkState> link, LinkServerOptions options,
                                       HandshakeSlot slot, std::shared_ptr<LineBudget> budget) {
    auto conn = std::make_shared<Connection>(std::move(socket));
    auto result =
        co_await handle_connection(conn, std::move(link), std::move(options), std::move(slot));
    // Anyone on the network can end connections before WELCOME, or before a candidate's proof,
    // as fast as they like.
    if (!result && (conn->welcomed || budget->take()))
        log::warn(kServerLogTarget,
                  fmt::format("link: connection from {} ended: {}", peer, result.error()));
    // Dropping the last reference closes the TCP connection.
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
        beast::error_code endpoint_ec;
        const auto endpoint = socket.remote_endpoint(endpoint_ec);
        if (endpoint_ec) continue;  // gone already; dropping the socket closes it
        std::string address = endpoint.address().to_string();
        std::string peer = fmt::format("{}:{}", address, endpoint.port());
        auto slot =
            HandshakeSlot::take(handshakes, std::move(address), options.max_handshakes_per_address);
        if (!slot) {
            if (budget->take())
                log::warn(kServerLogTarget,
                          fmt::format("link: connection from {} refused: its address has {} "
                                      "handshakes running",
                                      peer, options.max_handshakes_per_address));
            continue;
        }
        if (budget->take())
            log::info(kServerLogTarget, fmt::format("link: incoming connection from {}", peer));
        async::spawn(strand, "link connection",
                     serve_connection(std::move(socket), std::move(peer), link, options,
                                      std::move(*slot), budget));
    }
}

void spawn_link_server(const async::Executor& executor, std::shared_ptr<LinkState> link,
                       LinkServerOptions options) {
    async::spawn(executor, "link server", link_server_task(std::move(link), std::move(options)));
}

}  // namespace yelt::link

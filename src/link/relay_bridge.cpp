// The relay's WebSocket clients: the bridge's connection to the relay (plain or TLS) and its local
// bridge to the link server over loopback, with the pumps between them. Everything one bridge
// starts runs on the bridge's strand, so each stream sees at most one read and one write at once,
// never from two threads.
#include "link/relay_bridge.hpp"

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <charconv>
#include <optional>
#include <utility>

#include "common/limited_wait.hpp"
#include "common/log.hpp"
#include "common/spawn.hpp"
#include "common/text.hpp"
#include "link/handshake.hpp"
#include "link/link_state.hpp"
#include "link/stall_watch.hpp"

namespace yelt::link {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kRedacted = "[redacted]";

// Both channels of a bridge hold what a phone's session may hold, by the same bound: the link
// server's stall watch sees a relayed phone that stops reading as it sees a local one, and a relay
// that floods is read no faster than the link server takes its messages.
using TextSender = SessionSender;
using TextReceiver = SessionReceiver;

// One message read from a WebSocket, or how reading ended (`data` then holds the error's text).
struct Incoming {
    enum class Kind : std::uint8_t { Text, Binary, Closed, Ended, Failed };
    Kind kind;
    std::string data;
};

bool stream_ended(const beast::error_code& ec) {
    return ec == asio::error::eof || ec == beast::http::error::end_of_stream ||
           ec == ssl::error::stream_truncated;
}

// A client connection shared by the one task that reads it and the one that writes it (and the
// relay connection's stall watch), all on the bridge's strand.
class ClientSocket {
  public:
    virtual ~ClientSocket() = default;
    [[nodiscard]] virtual asio::awaitable<Incoming> read() = 0;
    // False when the message could not be written.
    [[nodiscard]] virtual asio::awaitable<bool> write(std::string data, bool text) = 0;
    // Closes the TCP connection without a closing handshake: pending reads and writes end.
    virtual void close() = 0;

    bool closed = false;
    // Closed by the stall watch: the peer stopped reading.
    bool stalled = false;
    // When the write in progress began; empty between writes.
    std::optional<StallClock::time_point> write_began;
};

template <typename Stream>
class WsClient final : public ClientSocket {
  public:
    template <typename... Args>
    explicit WsClient(Args&&... args) : ws(std::forward<Args>(args)...) {}

    asio::awaitable<Incoming> read() override {
        beast::flat_buffer buffer;
        auto [ec, size] = co_await ws.async_read(buffer, kUseTuple);
        if (ec == websocket::error::closed) co_return Incoming{Incoming::Kind::Closed, {}};
        if (stream_ended(ec)) co_return Incoming{Incoming::Kind::Ended, {}};
        if (ec) co_return Incoming{Incoming::Kind::Failed, ec.message()};
        const auto kind = ws.got_text() ? Incoming::Kind::Text : Incoming::Kind::Binary;
        co_return Incoming{kind, beast::buffers_to_string(buffer.data())};
    }

    asio::awaitable<bool> write(std::string data, bool text) override {
        ws.text(text);
        auto buffer = asio::buffer(data);
        auto [ec, size] = co_await ws.async_write(buffer, kUseTuple);
        co_return !ec;
    }

    void close() override {
        closed = true;
        beast::error_code ignored;
        beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws).close();
    }

    websocket::stream<Stream> ws;
};

using PlainClient = WsClient<beast::tcp_stream>;
using TlsClient = WsClient<beast::ssl_stream<beast::tcp_stream>>;
using Connected = std::expected<std::shared_ptr<ClientSocket>, std::string>;

// The system's trusted certificates, peer verification on, TLS 1.2 at least.
ssl::context& tls_context() {
    static ssl::context context = [] {
        ssl::context made(ssl::context::tls_client);
        beast::error_code ignored;
        made.set_default_verify_paths(ignored);
        made.set_verify_mode(ssl::verify_peer, ignored);
        SSL_CTX_set_min_proto_version(made.native_handle(), TLS1_2_VERSION);
        return made;
    }();
    return context;
}

std::string host_header(const RelayEndpoint& endpoint) {
    const bool ipv6 = endpoint.host.find(':') != std::string::npos;
    std::string host = ipv6 ? fmt::format("[{}]", endpoint.host) : endpoint.host;
    const std::string_view default_port = endpoint.tls ? "443" : "80";
    if (endpoint.port != default_port) host += ":" + endpoint.port;
    return host;
}

// The WebSocket upgrade on a connected (and, for wss, secured) stream. An idle limit of zero
// leaves an idle connection alone.
template <typename Stream>
asio::awaitable<std::expected<void, std::string>> upgrade(std::shared_ptr<WsClient<Stream>> client,
                                                          RelayEndpoint endpoint,
                                                          std::chrono::milliseconds limit,
                                                          std::chrono::milliseconds idle_limit) {
    auto& ws = client->ws;
    beast::get_lowest_layer(ws).expires_never();
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = limit;
    timeouts.idle_timeout =
        idle_limit.count() > 0
            ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(idle_limit)
            : websocket::stream_base::none();
    timeouts.keep_alive_pings = idle_limit.count() > 0;
    ws.set_option(timeouts);
    ws.read_message_max(kMaxMessageBytes);
    const std::string host = host_header(endpoint);
    auto [ec] = co_await ws.async_handshake(host, endpoint.target, kUseTuple);
    if (ec) co_return std::unexpected(ec.message());
    co_return std::expected<void, std::string>();
}

// A WebSocket client connection to the endpoint: resolve, TCP (no delay), TLS for wss with the
// host's certificate checked, then the upgrade; the error is the failing step's text.
asio::awaitable<Connected> connect_client(RelayEndpoint endpoint, std::chrono::milliseconds limit,
                                          std::chrono::milliseconds idle_limit) {
    auto executor = co_await asio::this_coro::executor;
    tcp::resolver resolver(executor);
    auto [resolve_ec, results] =
        co_await resolver.async_resolve(endpoint.host, endpoint.port, kUseTuple);
    if (resolve_ec) co_return std::unexpected(resolve_ec.message());

    if (!endpoint.tls) {
        auto client = std::make_shared<PlainClient>(executor);
        auto& tcp_layer = beast::get_lowest_layer(client->ws);
        tcp_layer.expires_after(limit);
        auto [connect_ec, peer] = co_await tcp_layer.async_connect(results, kUseTuple);
        if (connect_ec) co_return std::unexpected(connect_ec.message());
        beast::error_code ignored;
        tcp_layer.socket().set_option(tcp::no_delay(true), ignored);
        auto upgraded = co_await upgrade(client, endpoint, limit, idle_limit);
        if (!upgraded) co_return std::unexpected(std::move(upgraded).error());
        co_return client;
    }

    auto client = std::make_shared<TlsClient>(executor, tls_context());
    auto& tls_layer = client->ws.next_layer();
    auto& tcp_layer = beast::get_lowest_layer(client->ws);
    if (!SSL_set_tlsext_host_name(tls_layer.native_handle(), endpoint.host.c_str()))
        co_return std::unexpected("cannot set the TLS server name");
    tls_layer.set_verify_callback(ssl::host_name_verification(endpoint.host));
    tcp_layer.expires_after(limit);
    auto [connect_ec, peer] = co_await tcp_layer.async_connect(results, kUseTuple);
    if (connect_ec) co_return std::unexpected(connect_ec.message());
    beast::error_code ignored;
    tcp_layer.socket().set_option(tcp::no_delay(true), ignored);
    auto [tls_ec] = co_await tls_layer.async_handshake(ssl::stream_base::client, kUseTuple);
    if (tls_ec) co_return std::unexpected(tls_ec.message());
    auto upgraded = co_await upgrade(client, endpoint, limit, idle_limit);
    if (!upgraded) co_return std::unexpected(std::move(upgraded).error());
    co_return client;
}

// Each text of the channel as one message on the socket, until the channel is closed and empty
// or a write fails; then the socket is closed, which ends the task that reads it.
asio::awaitable<void> pump_channel(std::shared_ptr<TextReceiver> channel,
                                   std::shared_ptr<ClientSocket> socket, bool text) {
    for (;;) {
        auto next = co_await channel->receive();
        if (!next) break;
        socket->write_began = StallClock::now();
        const bool sent = co_await socket->write(std::move(*next), text);
        socket->write_began.reset();
        if (!sent) break;
    }
    socket->close();
}

// To-relay channel to the relay, each text as one binary message.
asio::awaitable<void> pump_channel_to_relay(std::shared_ptr<TextReceiver> to_relay,
                                            std::shared_ptr<ClientSocket> relay) {
    return pump_channel(std::move(to_relay), std::move(relay), false);
}

// To-local channel to the link server, each text as one text message.
asio::awaitable<void> pump_channel_to_socket(TextReceiver to_local,
                                             std::shared_ptr<ClientSocket> local) {
    return pump_channel(std::make_shared<TextReceiver>(std::move(to_local)), std::move(local),
                        true);
}

// Queues `text` on the channel, waiting for room when another sender has just filled it; false
// once the channel's receiver is gone.
asio::awaitable<bool> queue_with_room(const TextSender& channel, std::string text) {
    for (;;) {
        switch (channel.try_send(text)) {
            case async::TrySend::Queued:
                co_return true;
            case async::TrySend::Closed:
                co_return false;
            case async::TrySend::Full:
                break;
        }
        const bool room = co_await channel.wait_for_room();
        if (!room) co_return false;
    }
}

// The link server's text messages onto the to-relay channel; other messages are not forwarded.
// Nothing more is read while the channel is over its bound, so a relay that stops reading holds
// the link server's writes back, and its session is watched as a local phone's is.
asio::awaitable<void> pump_socket_to_channel(std::shared_ptr<ClientSocket> local,
                                             TextSender to_relay) {
    for (;;) {
        const bool room = co_await to_relay.wait_for_room();
        if (!room) break;
        Incoming message = co_await local->read();
        if (message.kind == Incoming::Kind::Binary) continue;
        if (message.kind != Incoming::Kind::Text) break;
        const bool queued = co_await queue_with_room(to_relay, std::move(message.data));
        if (!queued) break;
    }
    local->close();
}

// Closes the relay connection once it has not taken what the bridge sends for `limit`: the
// relay passes on the back-pressure of a phone that stopped reading.
asio::awaitable<void> watch_relay(std::shared_ptr<ClientSocket> relay,
                                  std::shared_ptr<TextReceiver> to_relay, std::string room,
                                  std::chrono::milliseconds limit) {
    StallProbe probe{
        [relay] { return relay->closed; },
        [relay, to_relay] { return earliest(to_relay->over_bound_since(), relay->write_began); }};
    const bool stalled = co_await stalled_for(std::move(probe), limit);
    if (!stalled) co_return;
    log::warn(kRelayLogTarget, "relay: closing relay connection: peer not reading",
              {log::display("room", room)});
    relay->stalled = true;
    relay->close();
}

// An open loopback connection to the link server and the sending end of its channel. Closing
// the socket ends the local-to-relay pump; dropping the sender ends the local pump. While it
// lives, its local port is marked as a bridge's, so that the link server does not count it
// against the handshakes of 127.0.0.1.
struct LocalBridge {
    TextSender to_local;
    std::shared_ptr<ClientSocket> socket;
    BridgePortMark mark;
};

// A WebSocket client connection to the link server over loopback, from a local port that is
// marked before the server can see the connection.
asio::awaitable<
    std::expected<std::pair<std::shared_ptr<ClientSocket>, BridgePortMark>, std::string>>
connect_local(std::shared_ptr<LinkState> link, std::chrono::milliseconds limit) {
    const std::uint16_t port = link->link_port();
    auto executor = co_await asio::this_coro::executor;
    auto client = std::make_shared<PlainClient>(executor);
    auto& socket = beast::get_lowest_layer(client->ws).socket();
    const auto loopback = asio::ip::address_v4::loopback();
    beast::error_code ec;
    socket.open(tcp::v4(), ec);
    if (!ec) socket.bind(tcp::endpoint(loopback, 0), ec);
    tcp::endpoint local;
    if (!ec) local = socket.local_endpoint(ec);
    if (ec) co_return std::unexpected(ec.message());
    BridgePortMark mark = link->bridge_ports().mark(local.port());
    auto& tcp_layer = beast::get_lowest_layer(client->ws);
    tcp_layer.expires_after(limit);
    auto [connect_ec] = co_await tcp_layer.async_connect(tcp::endpoint(loopback, port), kUseTuple);
    if (connect_ec) co_return std::unexpected(connect_ec.message());
    socket.set_option(tcp::no_delay(true), ec);
    const RelayEndpoint endpoint{false, "127.0.0.1", std::to_string(port), "/"};
    auto upgraded = co_await upgrade(client, endpoint, limit, std::chrono::milliseconds(0));
    if (!upgraded) co_return std::unexpected(std::move(upgraded).error());
    co_return std::pair<std::shared_ptr<ClientSocket>, BridgePortMark>(std::move(client),
                                                                       std::move(mark));
}

asio::awaitable<std::expected<LocalBridge, std::string>> open_local_bridge(
    std::shared_ptr<LinkState> link, TextSender to_relay, std::chrono::milliseconds limit) {
    auto connected = co_await connect_local(std::move(link), limit);
    if (!connected)
        co_return std::unexpected(fmt::format("local server connect: {}", connected.error()));
    auto [socket, mark] = std::move(*connected);
    auto [to_local, local_inbox] = make_session_queue();
    auto executor = co_await asio::this_coro::executor;
    async::spawn(executor, "relay local pump",
                 pump_channel_to_socket(std::move(local_inbox), socket));
    async::spawn(executor, "relay local-to-relay pump",
                 pump_socket_to_channel(socket, std::move(to_relay)));
    co_return LocalBridge{std::move(to_local), std::move(socket), std::move(mark)};
}

// The connections of one relay session. However the session ends (the relay closed, a read
// error, or the bridge aborted), both connections close, and with them every pump: a phone's
// session on the link server must not outlive the relay connection that carried it.
struct SessionConnections {
    SessionConnections() = default;
    SessionConnections(const SessionConnections&) = delete;
    SessionConnections& operator=(const SessionConnections&) = delete;
    ~SessionConnections() {
        close_local();
        if (relay) relay->close();
    }

    void close_local() {
        if (!local) return;
        local->socket->close();
        local.reset();
    }

    std::shared_ptr<ClientSocket> relay;
    std::optional<LocalBridge> local;
};

void log_local_failure(const std::string& error) {
    log::warn(kRelayLogTarget, "relay: local bridge failed", {log::display("error", error)});
}

// One connection to the relay, from connecting to its end: nothing after a clean end, else the
// session's error.
asio::awaitable<std::expected<void, std::string>> relay_session(std::string bridge_url,
                                                                std::string room,
                                                                std::shared_ptr<LinkState> link,
                                                                RelayOptions options) {
    auto endpoint = parse_relay_url(bridge_url);
    if (!endpoint)
        co_return std::unexpected(fmt::format("relay connect failed: {}", endpoint.error()));
    auto connected = co_await connect_client(*endpoint, options.connect_limit, options.idle_limit);
    if (!connected)
        co_return std::unexpected(fmt::format("relay connect failed: {}", connected.error()));
    log::info(kRelayLogTarget, "relay bridge connected to room", {log::display("room", room)});

    SessionConnections connections;
    connections.relay = std::move(*connected);
    auto [to_relay, relay_receiver] = make_session_queue();
    auto relay_outbox = std::make_shared<TextReceiver>(std::move(relay_receiver));
    auto executor = co_await asio::this_coro::executor;
    async::spawn(executor, "relay pump", pump_channel_to_relay(relay_outbox, connections.relay));
    async::spawn(executor, "relay stall watch",
                 watch_relay(connections.relay, relay_outbox, room, options.stall_limit));
    relay_outbox.reset();

    for (;;) {
        // The next message waits until the link server has taken the ones before it.
        if (connections.local) {
            const bool room_left = co_await connections.local->to_local.wait_for_room();
            (void)room_left;  // a closed channel drops the message below
        }
        Incoming message = co_await connections.relay->read();
        switch (message.kind) {
            case Incoming::Kind::Text: {
                const bool up = message.data.find(kStateUpMarker) != std::string::npos;
                const bool down = message.data.find(kStateDownMarker) != std::string::npos;
                if (up) {
                    // The phone (re)joined: it starts a fresh handshake on a fresh connection.
                    connections.close_local();
                    auto opening = open_local_bridge(link, to_relay, options.connect_limit);
                    auto opened = co_await std::move(opening);
                    if (opened) {
                        connections.local = std::move(*opened);
                    } else {
                        log_local_failure(opened.error());
                    }
                } else if (down) {
                    connections.close_local();
                }
                break;
            }
            case Incoming::Kind::Binary: {
                if (!connections.local) {
                    auto opening = open_local_bridge(link, to_relay, options.connect_limit);
                    auto opened = co_await std::move(opening);
                    if (!opened) {
                        log_local_failure(opened.error());
                        break;
                    }
                    connections.local = std::move(*opened);
                }
                // A closed channel drops the message: its pump has ended with its connection.
                // There is room: the bridge alone sends on it, and waited for room before reading.
                std::string forwarded = text::to_valid_utf8(message.data);
                (void)connections.local->to_local.try_send(forwarded);
                break;
            }
            case Incoming::Kind::Closed:
            case Incoming::Kind::Ended:
            case Incoming::Kind::Failed:
                if (connections.relay->stalled)
                    co_return std::unexpected(std::string(kRelayStalled));
                if (message.kind == Incoming::Kind::Failed)
                    co_return std::unexpected(fmt::format("relay recv: {}", message.data));
                co_return std::expected<void, std::string>();
        }
    }
}

asio::awaitable<void> bridge_task(std::string relay_url, std::string room,
                                  std::shared_ptr<LinkState> link, RelayOptions options,
                                  async::CancelToken abort) {
    auto bridge = run_relay_bridge(std::move(relay_url), std::move(room), std::move(link),
                                   std::move(options));
    auto ended = co_await async::unless_cancelled(std::move(bridge), std::move(abort));
    (void)ended;  // the bridge never ends by itself: it was aborted
}

// The port of a URL, 1 to 65535 in decimal digits.
bool valid_port(std::string_view port) {
    unsigned value = 0;
    const auto* end = port.data() + port.size();
    auto [last, error] = std::from_chars(port.data(), end, value);
    return !port.empty() && error == std::errc() && last == end && value >= 1 && value <= 65535 &&
           port.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

std::string relay_bridge_url(std::string_view relay_url, std::string_view room) {
    return fmt::format("{}?room={}", relay_url, room);
}

int next_relay_delay(int delay) {
    return std::min(delay * 2, kRelayMaxDelay);
}

std::expected<RelayEndpoint, std::string> parse_relay_url(std::string_view url) {
    for (const char c : url) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7f)
            return std::unexpected("relay URL contains blanks or control characters");
    }
    const auto scheme_end = url.find("://");
    const std::string scheme =
        scheme_end == std::string_view::npos ? "" : text::to_lower(url.substr(0, scheme_end));
    RelayEndpoint endpoint;
    if (scheme == "ws") {
        endpoint.tls = false;
        endpoint.port = "80";
    } else if (scheme == "wss") {
        endpoint.tls = true;
        endpoint.port = "443";
    } else {
        return std::unexpected(R"(relay URL must begin with "ws://" or "wss://")");
    }
    const std::string_view rest = url.substr(scheme_end + 3);
    const auto authority_end = rest.find_first_of("/?#");
    const std::string_view authority = rest.substr(0, authority_end);
    const std::string_view tail =
        authority_end == std::string_view::npos ? "" : rest.substr(authority_end);
    if (authority.find('@') != std::string_view::npos)
        return std::unexpected("relay URL must not carry a user name or password");

    std::string_view host = authority;
    std::optional<std::string_view> port;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos)
            return std::unexpected("relay URL has an invalid host");
        host = authority.substr(1, close - 1);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (!after.starts_with(':')) return std::unexpected("relay URL has an invalid host");
            port = after.substr(1);
        }
    } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty()) return std::unexpected("relay URL has no host");
    if (port) {
        if (!valid_port(*port)) return std::unexpected("relay URL has an invalid port");
        endpoint.port = std::string(*port);
    }
    endpoint.host = std::string(host);
    const std::string_view target = tail.substr(0, tail.find('#'));
    endpoint.target = target.starts_with('/') ? std::string(target) : "/" + std::string(target);
    return endpoint;
}

std::string redacted_relay_url(std::string_view url) {
    const auto scheme_end = url.find("://");
    const std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
    const std::size_t authority_end = std::min(url.find_first_of("/?#", start), url.size());
    std::string out(url.substr(0, start));
    std::string_view authority = url.substr(start, authority_end - start);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        out += fmt::format("{}@", kRedacted);
        authority.remove_prefix(at + 1);
    }
    out += authority;
    const std::string_view tail = url.substr(authority_end);
    const auto query = tail.find('?');
    out += tail.substr(0, query);
    if (query != std::string_view::npos) out += fmt::format("?{}", kRedacted);
    return out;
}

asio::awaitable<void> run_relay_bridge(std::string relay_url, std::string room,
                                       std::shared_ptr<LinkState> link, RelayOptions options) {
    const std::string bridge_url = relay_bridge_url(relay_url, room);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    int delay = kRelayFirstDelay;
    for (;;) {
        auto session = co_await relay_session(bridge_url, room, link, options);
        asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) co_return;
        if (session) {
            log::info(kRelayLogTarget, "relay bridge session ended cleanly");
            delay = kRelayFirstDelay;
        } else {
            log::info(kRelayLogTarget, "relay bridge session error",
                      {log::display("error", session.error())});
            delay = next_relay_delay(delay);
        }
        if (options.on_session_end)
            options.on_session_end(session ? std::string() : session.error(), delay);
        timer.expires_after(options.backoff_second * delay);
        auto [ec] = co_await timer.async_wait(kUseTuple);
        if (ec) co_return;  // aborted
    }
}

void spawn_relay_bridge(const async::Executor& executor, std::string relay_url, std::string room,
                        std::shared_ptr<LinkState> link, RelayOptions options,
                        async::CancelToken abort) {
    asio::any_io_executor strand = asio::make_strand(executor);
    async::spawn(strand, "relay bridge",
                 bridge_task(std::move(relay_url), std::move(room), std::move(link),
                             std::move(options), std::move(abort)));
}

}  // namespace yelt::link

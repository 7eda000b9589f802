// The link's listener and the handshake's reads and writes; the session that follows a WELCOME is
// device_session's. Each connection runs on a strand of its own, which its handshake, its
// session's writer and its read loop share, so the stream is never touched from two threads at
// once. The handshake's time limits are timers on that strand, which close the socket at their
// limit; the accept loop never waits, so no connection waits in the backlog behind another. Until
// its proof a connection is a guest (admission.hpp): it holds a place in the guest budget, where
// its upgrade and its WELCOME put it behind those that have got less far when one must give way.
#include "link/link_server.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <cerrno>
#include <optional>
#include <utility>

#include "common/log.hpp"
#include "common/spawn.hpp"
#include "link/admission.hpp"
#include "link/device_session.hpp"
#include "link/guest_budget.hpp"
#include "link/handshake.hpp"
#include "link/handshake_deadline.hpp"
#include "link/inbound_dispatch.hpp"
#include "link/line_budget.hpp"
#include "link/link_connection.hpp"
#include "link/link_state.hpp"

namespace yelt::link {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::chrono::milliseconds kAcceptPause{100};

using Clock = std::chrono::steady_clock;

// Upgrade and the HELLO's text, within the two time limits.
asio::awaitable<std::expected<std::string, std::string>> read_hello(
    std::shared_ptr<LinkConnection> conn, LinkServerOptions options, GuestPlace& place) {
    conn->limit_messages(kGuestMessageBytes);
    {
        const HandshakeDeadline upgrade(conn, Clock::now() + options.upgrade_limit);
        // Recorded before the 101 goes out: a peer that has it is counted as upgraded.
        auto upgraded = [&place] { place.reached(GuestStage::Upgraded); };
        auto upgrading = conn->upgrade(upgraded);
        auto accept_ec = co_await std::move(upgrading);
        if (accept_ec && upgrade.expired()) accept_ec = beast::error::timeout;
        if (accept_ec)
            co_return std::unexpected(
                fmt::format("websocket accept failed: {}", accept_ec.message()));
    }

    // Messages that are not text do not move the deadline.
    const HandshakeDeadline hello(conn, Clock::now() + options.hello_limit);
    for (;;) {
        auto reading = conn->read();
        const LinkConnection::Read got = co_await std::move(reading);
        if (got.ec && hello.expired()) co_return std::unexpected("handshake timeout");
        if (LinkConnection::closed_by_peer(got.ec))
            co_return std::unexpected("connection closed during handshake");
        if (LinkConnection::stream_ended(got.ec))
            co_return std::unexpected("connection ended during handshake");
        if (got.ec) co_return std::unexpected(websocket_error(got.ec));
        if (got.text) break;
        if (hello.expired()) co_return std::unexpected("handshake timeout");
    }
    co_return std::string(conn->message());
}

// One text message, bounded in time while the handshake lasts (a refused phone that stops
// reading must not hold its connection open).
asio::awaitable<ErrorCode> send_handshake_text(std::shared_ptr<LinkConnection> conn,
                                               std::string text, std::chrono::milliseconds limit) {
    const HandshakeDeadline deadline(conn, Clock::now() + limit);
    auto writing = conn->write_text(text);
    auto ec = co_await std::move(writing);
    if (ec && deadline.expired()) ec = beast::error::timeout;
    co_return ec;
}

asio::awaitable<std::expected<void, std::string>> handle_connection(
    std::shared_ptr<LinkConnection> conn, std::shared_ptr<LinkState> link,
    LinkServerOptions options, GuestPlace place, SessionOrigin origin) {
    auto hello = co_await read_hello(conn, options, place);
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
    place.reached(GuestStage::Welcomed);

    auto result = co_await run_session(link, conn, std::move(*admitted), std::move(options),
                                       std::move(origin), std::move(place));
    co_return result;
}

asio::awaitable<void> serve_connection(std::shared_ptr<LinkConnection> conn, std::string peer,
                                       std::shared_ptr<LinkState> link, LinkServerOptions options,
                                       GuestPlace place, SessionOrigin origin,
                                       std::shared_ptr<LineBudget> budget) {
    auto result = co_await handle_connection(conn, std::move(link), std::move(options),
                                             std::move(place), std::move(origin));
    // A guest that gave way ends with whatever its reset broke: its line says why instead.
    std::optional<std::string> end;
    if (conn->gave_way_to())
        end = fmt::format("it made room for a newcomer from {}", *conn->gave_way_to());
    else if (!result)
        end = std::move(result).error();
    // Anyone on the network can end connections before their proof as fast as they like.
    if (end && (conn->proven() || budget->take()))
        log::warn(kServerLogTarget, fmt::format("link: connection from {} ended: {}", peer, *end));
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

    auto guests = std::make_shared<GuestBudget>(options.max_guests, options.guests_per_address);
    auto budget = std::make_shared<LineBudget>(kUnprovenLinesPerSecond);
    async::spawn(executor, "link log summary",
                 budget->summarise("link: connections that ended before their proof"));
    asio::steady_timer pause(executor);
    // Never waits for a place: a connection left in the backlog would keep the ones behind it
    // (a phone's among them) waiting too.
    for (;;) {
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
        SessionOrigin origin{address, endpoint.address().is_loopback() &&
                                          link->bridge_ports().contains(endpoint.port())};
        auto conn = std::make_shared<LinkConnection>(std::move(socket));
        // The program's own relay bridges hold no place: every relayed phone comes from
        // 127.0.0.1. Any other newcomer gets one, at the cost of another guest when its address's
        // share or the budget is full.
        GuestPlace place;
        if (!origin.bridged)
            place = guests->admit(std::move(address), LinkConnection::guest_closer(conn));
        if (budget->take())
            log::info(kServerLogTarget, fmt::format("link: incoming connection from {}", peer));
        async::spawn(strand, "link connection",
                     serve_connection(std::move(conn), std::move(peer), link, options,
                                      std::move(place), std::move(origin), budget));
    }
}

void spawn_link_server(const async::Executor& executor, std::shared_ptr<LinkState> link,
                       LinkServerOptions options) {
    async::spawn(executor, "link server", link_server_task(std::move(link), std::move(options)));
}

}  // namespace yelt::link

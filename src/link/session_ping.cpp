#include "link/session_ping.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace yelt::link {

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
using Clock = std::chrono::steady_clock;

// Runs on the session's strand.
asio::awaitable<bool> ping_on_strand(std::shared_ptr<LinkConnection> conn,
                                     std::chrono::milliseconds limit, bool bridged) {
    if (conn->closed_by_us) co_return false;
    const auto deadline = Clock::now() + limit;
    bool ping_late = false;
    // A second question while one is open waits for the same pong.
    auto wait = conn->pong_wait;
    if (!wait) {
        wait = std::make_shared<asio::steady_timer>(conn->ws.get_executor(), deadline);
        conn->pong_wait = wait;
        conn->pong_seen = false;
        // Beast lets one ping go out beside the writer's message.
        auto [ping_ec] = co_await conn->ws.async_ping({}, kUseTuple);
        if (ping_ec) {
            if (conn->pong_wait == wait) conn->pong_wait.reset();
            co_return false;
        }
        ping_late = Clock::now() >= deadline;
    }
    // The pong may have come while the ping's completion waited its turn on the strand.
    if (!conn->pong_seen) {
        auto [ec] = co_await wait->async_wait(kUseTuple);
        (void)ec;
    }
    if (conn->pong_wait == wait) conn->pong_wait.reset();
    if (conn->closed_by_us) co_return false;
    if (conn->pong_seen) co_return true;
    co_return bridged || ping_late || conn->waiting_for_room || conn->write_began.has_value();
}

}  // namespace

asio::awaitable<bool> SessionPing::answers_within(std::chrono::milliseconds limit) {
    auto conn = conn_.lock();
    if (!conn) co_return false;
    auto strand = conn->ws.get_executor();
    auto answered = asio::co_spawn(strand, ping_on_strand(std::move(conn), limit, bridged_),
                                   asio::use_awaitable);
    co_return co_await std::move(answered);
}

void SessionPing::listen_for_pongs(LinkConnection& conn) {
    LinkConnection* raw = &conn;  // the callback lives inside the connection
    conn.ws.control_callback(
        [raw](boost::beast::websocket::frame_type kind, boost::beast::string_view) {
            if (kind != boost::beast::websocket::frame_type::pong) return;
            raw->pong_seen = true;
            if (raw->pong_wait) raw->pong_wait->cancel();
        });
}

}  // namespace yelt::link

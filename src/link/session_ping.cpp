#include "link/session_ping.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace yelt::link {

// Cancelled by the pong; `seen` tells the pong from the limit.
struct SessionPing::PongWait {
    PongWait(const async::Executor& executor, std::chrono::steady_clock::time_point deadline)
        : timer(executor, deadline) {}

    asio::steady_timer timer;
    bool seen = false;
};

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
using Clock = std::chrono::steady_clock;

}  // namespace

asio::awaitable<bool> SessionPing::ping_on_strand(std::shared_ptr<LinkConnection> conn,
                                                   Waiting waiting, std::chrono::milliseconds limit,
                                                   bool bridged) {
    if (conn->closed_by_us()) co_return false;
    const auto deadline = Clock::now() + limit;
    bool ping_late = false;
    // A second question while one is open waits for the same pong.
    auto wait = *waiting;
    if (!wait) {
        wait = std::make_shared<PongWait>(conn->executor(), deadline);
        *waiting = wait;
        auto pinging = conn->ping();
        const ErrorCode ping_ec = co_await std::move(pinging);
        if (ping_ec) {
            if (*waiting == wait) waiting->reset();
            co_return false;
        }
        // It waited behind the writer's message for longer than the limit: the socket is slow,
        // which is not the ping's to judge.
        ping_late = Clock::now() >= deadline;
    }
    // The pong may have come while the ping's completion waited its turn on the strand.
    if (!wait->seen) {
        auto [ec] = co_await wait->timer.async_wait(kUseTuple);
        (void)ec;
    }
    if (*waiting == wait) waiting->reset();
    if (conn->closed_by_us()) co_return false;
    if (wait->seen) co_return true;
    co_return bridged || ping_late || conn->waiting_for_room() || conn->write_began().has_value();
}

SessionPing::SessionPing(const std::shared_ptr<LinkConnection>& conn, bool bridged)
    : conn_(conn), bridged_(bridged), waiting_(std::make_shared<Waiting::element_type>()) {
    conn->on_pong([waiting = waiting_] {
        const auto& wait = *waiting;
        if (!wait) return;
        wait->seen = true;
        wait->timer.cancel();
    });
}

asio::awaitable<bool> SessionPing::answers_within(std::chrono::milliseconds limit) {
    auto conn = conn_.lock();
    if (!conn) co_return false;
    auto strand = conn->executor();
    auto answered = asio::co_spawn(
        strand, ping_on_strand(std::move(conn), waiting_, limit, bridged_), asio::use_awaitable);
    co_return co_await std::move(answered);
}

}  // namespace yelt::link

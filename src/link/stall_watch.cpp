/*
 * Polls a probe on a timer: stalled_for reports a stall once stuck_since lies at least the limit
 * in the past, or reports false once the connection has ended. earliest merges two optional stuck
 * moments.
 */
#include "link/stall_watch.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace yelt::link {

asio::awaitable<bool> stalled_for(StallProbe probe, std::chrono::milliseconds limit) {
    asio::steady_timer tick(co_await asio::this_coro::executor);
    const auto period =
        std::max<std::chrono::milliseconds>(limit / 8, std::chrono::milliseconds(5));
    for (;;) {
        tick.expires_after(period);
        auto [ec] = co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
        (void)ec;
        if (probe.ended()) co_return false;
        const auto since = probe.stuck_since();
        // stuck_since is empty while the connection moves, so a break restarts the count.
        if (since && StallClock::now() - *since >= limit) co_return true;
    }
}

std::optional<StallClock::time_point> earliest(std::optional<StallClock::time_point> a,
                                               std::optional<StallClock::time_point> b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
}

}  // namespace yelt::link

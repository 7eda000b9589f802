/*
 * Counts log lines in one-second windows under a mutex, so take() may be called from any thread.
 * The first line left out after a summary wakes summarise, which waits a second and then writes
 * the count. write_summary resets the count, so the next line left out wakes it again. close()
 * sets the flag and wakes summarise so it returns.
 */
#include "link/line_budget.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "common/log.hpp"
#include "link/inbound_dispatch.hpp"

namespace yelt::link {

bool LineBudget::take() {
    const auto now = std::chrono::steady_clock::now();
    bool first_left_out = false;
    {
        std::lock_guard lock(mutex_);
        // The window restarts at the first take a second or more after it began. With 5 per
        // second, the sixth take inside a window returns false.
        if (now - window_start_ >= std::chrono::seconds(1)) {
            window_start_ = now;
            used_ = 0;
        }
        if (used_ < per_second_) {
            ++used_;
            return true;
        }
        first_left_out = left_out_++ == 0;
    }
    if (first_left_out) left_out_begun_.notify();
    return false;
}

asio::awaitable<void> LineBudget::summarise(std::string what) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        co_await left_out_begun_.wait();
        if (closed_) co_return;
        timer.expires_after(std::chrono::seconds(1));
        // A failed or cancelled wait still leads to a summary.
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        (void)ec;
        write_summary(what);
    }
}

void LineBudget::write_summary(std::string_view what) {
    std::uint64_t count = 0;
    {
        std::lock_guard lock(mutex_);
        // Only the 1-to-0 reset lets the next line left out notify again.
        count = std::exchange(left_out_, 0);
    }
    if (count > 0)
        log::warn(kServerLogTarget, fmt::format("{}: {} more {} left out", what, count,
                                                count == 1 ? "line" : "lines"));
}

void LineBudget::close() {
    closed_ = true;
    left_out_begun_.notify();
}

}  // namespace yelt::link

#include "common/limited_wait.hpp"

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <random>

namespace yelt::async::detail {

namespace {

bool coin_flip() {
    thread_local std::minstd_rand engine{std::random_device{}()};
    return (engine() & 1U) != 0;
}

// The race itself, on a strand of its own: see race().
asio::awaitable<std::optional<WaitEnd>> race_on_strand(
    asio::awaitable<void> wait, std::optional<std::chrono::steady_clock::duration> limit,
    CancelToken cancel) {
    // A race cancelled before it began ends at once, without a co_await that would throw: a
    // spawned coroutine that ends without ever suspending must not find itself cancelled.
    co_await asio::this_coro::throw_if_cancelled(false);
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return WaitEnd::Cancelled;

    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    if (limit) {
        timer.expires_after(*limit);
    } else {
        timer.expires_at(std::chrono::steady_clock::time_point::max());
    }
    auto cancelled = cancel.wait();
    auto group = asio::experimental::make_parallel_group(
        asio::co_spawn(executor, std::move(wait), asio::deferred), timer.async_wait(asio::deferred),
        asio::co_spawn(executor, std::move(cancelled), asio::deferred));
    // The group cancels the others once the first completes, and waits for all three: no timer
    // or handler outlives this frame.
    const auto condition = asio::experimental::wait_for_one();
    auto outcome = co_await group.async_wait(condition, asio::use_awaitable);

    const std::array<std::size_t, 3> order = std::get<0>(outcome);
    const std::exception_ptr wait_failure = std::get<1>(outcome);
    const boost::system::error_code timer_error = std::get<2>(outcome);

    // A contender that was cut short fails (operation_aborted), so success means it was ready; a
    // failure of the wait counts as its outcome only when the wait finished first.
    const bool wait_ready = !wait_failure || order[0] == 0;
    const bool time_up = !timer_error;
    const bool cancel_ready = cancel.is_cancelled();

    if (cancel_ready && (!(wait_ready || time_up) || coin_flip())) co_return WaitEnd::Cancelled;
    if (wait_ready) {
        if (wait_failure) std::rethrow_exception(wait_failure);
        co_return std::nullopt;
    }
    if (time_up) co_return WaitEnd::TimedOut;
    // The first contender to finish is always ready: this line is not reached.
    co_return WaitEnd::Cancelled;
}

}  // namespace

asio::awaitable<std::optional<WaitEnd>> race(
    asio::awaitable<void> wait, std::optional<std::chrono::steady_clock::duration> limit,
    CancelToken cancel) {
    // Nothing is started for a task that is already cancelled.
    if (cancel.is_cancelled()) co_return WaitEnd::Cancelled;
    // The contenders, the timer and the group run on one strand: the group cancels the losers from
    // the thread on which the winner completes, and an operation's cancellation slot must not be
    // used by two threads at once (on a pool, a loser could be resuming on another thread). Inside
    // the strand the contenders start at once, as they are spawned.
    const auto pool = co_await asio::this_coro::executor;
    auto strand = asio::make_strand(pool);
    auto racing = race_on_strand(std::move(wait), limit, std::move(cancel));
    co_return co_await asio::co_spawn(strand, std::move(racing), asio::use_awaitable);
}

}  // namespace yelt::async::detail

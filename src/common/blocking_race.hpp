#pragma once
// A blocking job that its coroutine can start now and await later, or walk away from: the job runs
// on the blocking pool as run_blocking's do, but the wait for it is separate from its start and
// may be raced against a cancellation token. A cancelled wait returns at once (after an optional
// short grace for a job that stops by itself on cancellation); the job then runs to its end in the
// background and its result is dropped.

#include <chrono>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "common/awaitable.hpp"
#include "common/cancel_token.hpp"
#include "common/limited_wait.hpp"
#include "common/run_blocking.hpp"
#include "common/wakeup.hpp"

namespace yelt::async {

namespace detail {

// Whether the job has finished, shared by the job and its waiter.
class JobEnd {
  public:
    void finish() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        wakeup_.notify();
    }
    [[nodiscard]] bool finished() const {
        std::lock_guard lock(mutex_);
        return done_;
    }
    [[nodiscard]] const Wakeup& wakeup() const { return wakeup_; }

  private:
    mutable std::mutex mutex_;
    bool done_ = false;
    Wakeup wakeup_;
};

// run_blocking's outcome, with the end that a waiter who may walk away watches.
template <typename R>
struct JobResult : BlockingOutcome<R>, JobEnd {};

// Queues `job` on the blocking pool of the awaiting coroutine's context; does not wait for it.
[[nodiscard]] asio::awaitable<void> post_to_blocking_pool(std::move_only_function<void()> job);

// True when the job finished before `cancel`, or within `grace` after it.
[[nodiscard]] asio::awaitable<bool> wait_for_job(std::shared_ptr<const JobEnd> job,
                                                 CancelToken cancel,
                                                 std::chrono::steady_clock::duration grace);

}  // namespace detail

// A job running on the blocking pool whose result is awaited later, by job_result: the starting
// coroutine goes on meanwhile (reading the next block of a file while the current one is sent).
template <typename R>
using StartedJob = std::shared_ptr<detail::JobResult<R>>;

// Starts `fn` on the blocking pool and returns without waiting for it. Whatever `fn` captured must
// stay valid for as long as it runs, since nobody may be waiting for it any more.
template <typename F>
[[nodiscard]] asio::awaitable<StartedJob<std::invoke_result_t<F&>>> start_blocking(F fn) {
    using Result = std::invoke_result_t<F&>;
    auto shared = std::make_shared<detail::JobResult<Result>>();
    // run_blocking's job, which destroys the function as soon as it returns, before the waiter is
    // woken.
    auto job = [run = detail::BlockingJob<F>{std::optional<F>(std::move(fn)), shared},
                shared]() mutable {
        run();
        shared->finish();
    };
    co_await detail::post_to_blocking_pool(std::move(job));
    co_return shared;
}

// The started job's result, or WaitEnd::Cancelled as soon as `cancel` is cancelled. `grace` is
// how long a cancelled wait still waits for the job, for one that ends by itself on the same
// cancellation. An exception thrown by the job is rethrown here. Awaited once per job.
template <typename R>
[[nodiscard]] asio::awaitable<std::expected<R, WaitEnd>> job_result(
    StartedJob<R> job, CancelToken cancel = CancelToken(),
    std::chrono::steady_clock::duration grace = {}) {
    const bool finished = co_await detail::wait_for_job(job, std::move(cancel), grace);
    if (!finished) co_return std::unexpected(WaitEnd::Cancelled);
    if (job->failure) std::rethrow_exception(job->failure);
    if constexpr (std::is_void_v<R>) {
        co_return std::expected<void, WaitEnd>();
    } else {
        co_return std::move(*job->value);
    }
}

// Runs `fn` on the blocking pool and returns its result, or WaitEnd::Cancelled as soon as `cancel`
// is cancelled (at once, without starting `fn`, when it already is). `grace` is how long a
// cancelled wait still waits for `fn`, for one that ends by itself on the same cancellation. An
// exception thrown by `fn` is rethrown when its result is awaited. Whatever `fn` captured must stay
// valid for as long as it runs, since nobody may be waiting for it any more.
template <typename F>
[[nodiscard]] asio::awaitable<std::expected<std::invoke_result_t<F&>, WaitEnd>>
run_blocking_unless_cancelled(F fn, CancelToken cancel,
                              std::chrono::steady_clock::duration grace = {}) {
    if (cancel.is_cancelled()) co_return std::unexpected(WaitEnd::Cancelled);
    auto job = co_await start_blocking(std::move(fn));
    co_return co_await job_result(std::move(job), std::move(cancel), grace);
}

}  // namespace yelt::async

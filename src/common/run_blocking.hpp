#pragma once
// Short blocking jobs (capture, encoding, desktop actions, file I/O, the credential store) run on
// the blocking pool of the awaiting coroutine's execution context, never on its own threads.

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "common/awaitable.hpp"

namespace yelt::async {

namespace detail {

// Runs `job` on the blocking pool and resumes the caller on its own executor.
[[nodiscard]] asio::awaitable<void> run_on_blocking_pool(std::move_only_function<void()> job);

template <typename R>
struct BlockingOutcome {
    std::optional<R> value;
    std::exception_ptr failure;
};

template <>
struct BlockingOutcome<void> {
    std::exception_ptr failure;
};

// The function is destroyed as soon as it returns, before the caller resumes: what it captured
// (an open file, a shared object's last reference) is released by the time its result is seen.
template <typename F>
struct BlockingJob {
    std::optional<F> fn;
    std::shared_ptr<BlockingOutcome<std::invoke_result_t<F&>>> outcome;
    void operator()() {
        try {
            if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
                (*fn)();
            } else {
                outcome->value.emplace((*fn)());
            }
        } catch (...) {
            outcome->failure = std::current_exception();
        }
        fn.reset();
    }
};

}  // namespace detail

// The pool's size: max(4, cores).
[[nodiscard]] unsigned blocking_pool_threads();

// Runs `fn` on the blocking pool and returns its result. An exception thrown by `fn` is rethrown in
// the awaiting coroutine (a spawned coroutine's failure is logged), so nothing is lost silently.
// Not cancellable: a race that loses to it still waits for `fn` to return, so keep jobs short or
// give them their own stop token.
template <typename F>
[[nodiscard]] asio::awaitable<std::invoke_result_t<F&>> run_blocking(F fn) {
    using Result = std::invoke_result_t<F&>;
    auto outcome = std::make_shared<detail::BlockingOutcome<Result>>();
    std::move_only_function<void()> job(
        detail::BlockingJob<F>{std::optional<F>(std::move(fn)), outcome});
    co_await detail::run_on_blocking_pool(std::move(job));
    if (outcome->failure) std::rethrow_exception(outcome->failure);
    if constexpr (!std::is_void_v<Result>) co_return std::move(*outcome->value);
}

}  // namespace yelt::async

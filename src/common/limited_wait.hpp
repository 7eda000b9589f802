#pragma once
// Waits raced against a time limit and a cancellation token. When the awaited value (or the time
// limit) and the cancellation are both ready as the race is decided, a fair coin picks the winner,
// so neither contender has priority. The losers are cancelled and awaited before the race returns.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "common/awaitable.hpp"
#include "common/cancel_token.hpp"

namespace yelt::async {

enum class WaitEnd : std::uint8_t { TimedOut, Cancelled };

namespace detail {

// Runs the contender, leaving its value in `slot`; the race reports only how it ended.
template <typename T>
asio::awaitable<void> store_result(asio::awaitable<T> wait,
                                   std::shared_ptr<std::optional<T>> slot) {
    auto value = co_await std::move(wait);
    slot->emplace(std::move(value));
}

// Races `wait` against the limit (none: no limit) and the token. Empty when `wait` won; an
// exception that `wait` finished with is rethrown. A token already cancelled wins without starting
// `wait`.
[[nodiscard]] asio::awaitable<std::optional<WaitEnd>> race(
    asio::awaitable<void> wait, std::optional<std::chrono::steady_clock::duration> limit,
    CancelToken cancel);

template <typename T>
asio::awaitable<std::expected<T, WaitEnd>> race_for_value(
    asio::awaitable<T> wait, std::optional<std::chrono::steady_clock::duration> limit,
    CancelToken cancel) {
    if constexpr (std::is_void_v<T>) {
        const auto end = co_await race(std::move(wait), limit, std::move(cancel));
        if (end) co_return std::unexpected(*end);
        co_return std::expected<void, WaitEnd>();
    } else {
        auto slot = std::make_shared<std::optional<T>>();
        auto contender = store_result(std::move(wait), slot);
        const auto end = co_await race(std::move(contender), limit, std::move(cancel));
        if (end) co_return std::unexpected(*end);
        co_return std::expected<T, WaitEnd>(std::move(**slot));
    }
}

}  // namespace detail

// `wait` bounded by `limit` and raced against `cancel`: its value, or how the wait ended. A value
// ready together with the time limit wins; a value or time-out ready together with the
// cancellation wins half the time. A token cancelled beforehand wins without starting `wait`.
// `wait` must honour its cancellation slot to be cut short (run_blocking does not).
template <typename T>
[[nodiscard]] asio::awaitable<std::expected<T, WaitEnd>> with_limit(
    asio::awaitable<T> wait, std::chrono::steady_clock::duration limit, CancelToken cancel) {
    return detail::race_for_value(std::move(wait), limit, std::move(cancel));
}

// `wait` raced against `cancel` only (the error is always WaitEnd::Cancelled).
template <typename T>
[[nodiscard]] asio::awaitable<std::expected<T, WaitEnd>> unless_cancelled(asio::awaitable<T> wait,
                                                                          CancelToken cancel) {
    return detail::race_for_value(std::move(wait), std::nullopt, std::move(cancel));
}

}  // namespace yelt::async

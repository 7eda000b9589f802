#pragma once
// Runs a coroutine to completion on a fresh io_context for a test, within a deadline, and returns
// its value. Past the deadline the coroutine is cancelled and the test fails.

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "common/awaitable.hpp"

namespace yelt::test_support {

// The context runs on the calling thread only, so a test's coroutines never run in parallel with
// each other; other threads (the blocking pool, a test's own) may send to them.
struct RunOptions {
    std::chrono::milliseconds deadline{std::chrono::seconds(20)};
};

namespace detail {

// Runs `work` (which never throws: failures are kept by the wrapper) and fails the test when the
// deadline passes first; returns false then.
[[nodiscard]] bool run_to_completion(asio::awaitable<void> work, RunOptions options);

template <typename T>
asio::awaitable<void> keep_outcome(asio::awaitable<T> work, std::shared_ptr<std::optional<T>> value,
                                   std::shared_ptr<std::exception_ptr> failure) {
    try {
        auto result = co_await std::move(work);
        value->emplace(std::move(result));
    } catch (...) {
        *failure = std::current_exception();
    }
}

inline asio::awaitable<void> keep_outcome(asio::awaitable<void> work,
                                          std::shared_ptr<std::exception_ptr> failure) {
    try {
        co_await std::move(work);
    } catch (...) {
        *failure = std::current_exception();
    }
}

struct DeadlinePassed : std::exception {
    const char* what() const noexcept override {
        return "coroutine did not finish by its deadline";
    }
};

}  // namespace detail

// The coroutine's value; its exception is rethrown here. Throws DeadlinePassed (after recording a
// test failure) when it does not finish in time.
template <typename T>
T run_async(asio::awaitable<T> work, RunOptions options = {}) {
    auto failure = std::make_shared<std::exception_ptr>();
    if constexpr (std::is_void_v<T>) {
        if (!detail::run_to_completion(detail::keep_outcome(std::move(work), failure), options))
            throw detail::DeadlinePassed();
        if (*failure) std::rethrow_exception(*failure);
    } else {
        auto value = std::make_shared<std::optional<T>>();
        if (!detail::run_to_completion(detail::keep_outcome(std::move(work), value, failure),
                                       options))
            throw detail::DeadlinePassed();
        if (*failure) std::rethrow_exception(*failure);
        return std::move(**value);
    }
}

}  // namespace yelt::test_support

#pragma once
// An unbounded multi-producer, single-consumer channel. Sending never waits and fails once the
// receiver is gone; the receiver gets every value in order, then Closed once every sender is gone.
// Nothing bounds what it holds: a producer that must stay within a memory bound uses a
// ByteBoundedChannel (common/byte_bounded_channel.hpp) instead.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "common/awaitable.hpp"
#include "common/closed.hpp"
#include "common/wakeup.hpp"

namespace yelt::async {

template <typename T>
class UnboundedSender;
template <typename T>
class UnboundedReceiver;

template <typename T>
[[nodiscard]] std::pair<UnboundedSender<T>, UnboundedReceiver<T>> make_unbounded();

namespace detail {

template <typename T>
struct UnboundedState {
    std::mutex mutex;
    std::deque<T> values;
    std::size_t senders = 1;
    bool receiver_gone = false;
    Wakeup wakeup;
};

template <typename T>
asio::awaitable<std::expected<T, Closed>> receive_unbounded(
    std::shared_ptr<UnboundedState<T>> state);

}  // namespace detail

// Copies are further senders; the channel closes when the last one is destroyed.
template <typename T>
class UnboundedSender {
  public:
    UnboundedSender(const UnboundedSender& other) : state_(other.state_) {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    UnboundedSender(UnboundedSender&&) noexcept = default;
    UnboundedSender& operator=(UnboundedSender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~UnboundedSender() {
        if (!state_) return;
        bool last = false;
        {
            std::lock_guard lock(state_->mutex);
            last = --state_->senders == 0;
        }
        if (last) state_->wakeup.notify();
    }

    // Queues the value; false (the value dropped) when the receiver is gone. Never waits.
    [[nodiscard]] bool send(T value) const {
        if (!state_) return false;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->receiver_gone) return false;
            state_->values.push_back(std::move(value));
        }
        state_->wakeup.notify();
        return true;
    }

    // True once the receiver is gone.
    [[nodiscard]] bool is_closed() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return state_->receiver_gone;
    }

  private:
    friend std::pair<UnboundedSender<T>, UnboundedReceiver<T>> make_unbounded<T>();
    explicit UnboundedSender(std::shared_ptr<detail::UnboundedState<T>> state)
        : state_(std::move(state)) {}

    std::shared_ptr<detail::UnboundedState<T>> state_;
};

template <typename T>
class UnboundedReceiver {
  public:
    UnboundedReceiver(UnboundedReceiver&&) noexcept = default;
    UnboundedReceiver& operator=(UnboundedReceiver&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~UnboundedReceiver() { close(); }

    // The next value in sending order, or Closed once every sender is gone and every queued value
    // was received. One receive at a time. Cancellable through the awaiting operation's
    // cancellation slot; a cancelled receive takes no value. Bind the result to a local before
    // testing it: g++ 12 miscompiles a co_await inside an if or while condition.
    [[nodiscard]] asio::awaitable<std::expected<T, Closed>> receive() {
        return detail::receive_unbounded(state_);
    }

  private:
    friend std::pair<UnboundedSender<T>, UnboundedReceiver<T>> make_unbounded<T>();
    explicit UnboundedReceiver(std::shared_ptr<detail::UnboundedState<T>> state)
        : state_(std::move(state)) {}

    // Later sends fail, and what is queued is dropped now rather than when the last sender goes.
    void close() {
        if (!state_) return;
        std::deque<T> dropped;
        std::lock_guard lock(state_->mutex);
        state_->receiver_gone = true;
        dropped.swap(state_->values);
    }

    std::shared_ptr<detail::UnboundedState<T>> state_;
};

template <typename T>
std::pair<UnboundedSender<T>, UnboundedReceiver<T>> make_unbounded() {
    auto state = std::make_shared<detail::UnboundedState<T>>();
    return {UnboundedSender<T>(state), UnboundedReceiver<T>(state)};
}

namespace detail {

template <typename T>
asio::awaitable<std::expected<T, Closed>> receive_unbounded(
    std::shared_ptr<UnboundedState<T>> state) {
    if (!state) co_return std::unexpected(Closed());
    for (;;) {
        std::optional<std::expected<T, Closed>> result;
        {
            std::lock_guard lock(state->mutex);
            if (!state->values.empty()) {
                result.emplace(std::move(state->values.front()));
                state->values.pop_front();
            } else if (state->senders == 0) {
                co_return std::unexpected(Closed());
            }
        }
        if (result) co_return std::move(*result);
        co_await state->wakeup.wait();
    }
}

}  // namespace detail

}  // namespace yelt::async

#pragma once
// An unbounded multi-producer, single-consumer channel. Sending never waits and fails once the
// receiver is gone; the receiver gets every value in order, then Closed once every sender is gone.
// Values that have a size() (texts, byte buffers) are counted as they queue, so that a producer
// which must stay within a memory bound can wait for the receiver to take the queue down first.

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

// The size a queued value counts for: size() where the value has one, else nothing.
template <typename T>
std::size_t queued_size(const T& value) {
    if constexpr (requires { value.size(); }) {
        return static_cast<std::size_t>(value.size());
    } else {
        return 0;
    }
}

// A producer waiting until at most `limit` is queued.
struct RoomWaiter {
    std::uint64_t id = 0;
    std::size_t limit = 0;
    Wakeup wakeup;
};

template <typename T>
struct UnboundedState {
    std::mutex mutex;
    std::deque<T> values;
    std::size_t queued = 0;  // the queued_size of `values`
    std::size_t senders = 1;
    bool receiver_gone = false;
    Wakeup wakeup;
    std::vector<RoomWaiter> room_waiters;
    std::uint64_t next_room_waiter = 0;

    // Takes out the waiters that the queue now satisfies (all of them once the receiver is
    // gone); the caller notifies them after unlocking. Called with the mutex held.
    std::vector<Wakeup> take_satisfied_waiters() {
        std::vector<Wakeup> woken;
        std::erase_if(room_waiters, [&](const RoomWaiter& waiter) {
            if (!receiver_gone && queued > waiter.limit) return false;
            woken.push_back(waiter.wakeup);
            return true;
        });
        return woken;
    }
};

template <typename T>
asio::awaitable<std::expected<T, Closed>> receive_unbounded(
    std::shared_ptr<UnboundedState<T>> state);

template <typename T>
asio::awaitable<bool> wait_for_room(std::shared_ptr<UnboundedState<T>> state, std::size_t limit);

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
            state_->queued += detail::queued_size(value);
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

    // The total size of the values queued now (see queued_size).
    [[nodiscard]] std::size_t queued_size() const {
        if (!state_) return 0;
        std::lock_guard lock(state_->mutex);
        return state_->queued;
    }

    // Completes with true once at most `limit` is queued (at once when that holds already), or
    // with false once the receiver is gone. Never blocks a thread; any number of producers may
    // wait at a time. Cancellable through the awaiting operation's cancellation slot.
    [[nodiscard]] asio::awaitable<bool> wait_for_room(std::size_t limit) const {
        return detail::wait_for_room(state_, limit);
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

    // The total size of the values queued now (see queued_size).
    [[nodiscard]] std::size_t queued_size() const {
        if (!state_) return 0;
        std::lock_guard lock(state_->mutex);
        return state_->queued;
    }

  private:
    friend std::pair<UnboundedSender<T>, UnboundedReceiver<T>> make_unbounded<T>();
    explicit UnboundedReceiver(std::shared_ptr<detail::UnboundedState<T>> state)
        : state_(std::move(state)) {}

    // Later sends fail, and what is queued is dropped now rather than when the last sender goes;
    // producers waiting for room learn that there will be none.
    void close() {
        if (!state_) return;
        std::deque<T> dropped;
        std::vector<Wakeup> woken;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_gone = true;
            state_->queued = 0;
            dropped.swap(state_->values);
            woken = state_->take_satisfied_waiters();
        }
        for (const auto& wakeup : woken)
            wakeup.notify();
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
        std::vector<Wakeup> woken;
        {
            std::lock_guard lock(state->mutex);
            if (!state->values.empty()) {
                result.emplace(std::move(state->values.front()));
                state->values.pop_front();
                state->queued -= queued_size(**result);
                if (!state->room_waiters.empty()) woken = state->take_satisfied_waiters();
            } else if (state->senders == 0) {
                co_return std::unexpected(Closed());
            }
        }
        if (result) {
            for (const auto& wakeup : woken)
                wakeup.notify();
            co_return std::move(*result);
        }
        co_await state->wakeup.wait();
    }
}

// Takes a waiter's entry out of the list when its wait ends, also when its frame is destroyed
// unresumed, so that the list holds only producers that still wait.
template <typename T>
class RoomWaiterRegistration {
  public:
    RoomWaiterRegistration(UnboundedState<T>& state, std::uint64_t id) : state_(state), id_(id) {}
    RoomWaiterRegistration(const RoomWaiterRegistration&) = delete;
    RoomWaiterRegistration& operator=(const RoomWaiterRegistration&) = delete;
    ~RoomWaiterRegistration() {
        std::lock_guard lock(state_.mutex);
        std::erase_if(state_.room_waiters,
                      [this](const RoomWaiter& waiter) { return waiter.id == id_; });
    }

  private:
    UnboundedState<T>& state_;
    std::uint64_t id_;
};

template <typename T>
asio::awaitable<bool> wait_for_room(std::shared_ptr<UnboundedState<T>> state, std::size_t limit) {
    if (!state) co_return false;
    for (;;) {
        Wakeup wakeup;
        std::uint64_t id = 0;
        {
            std::lock_guard lock(state->mutex);
            if (state->receiver_gone) co_return false;
            if (state->queued <= limit) co_return true;
            id = state->next_room_waiter++;
            state->room_waiters.push_back(RoomWaiter{id, limit, wakeup});
        }
        RoomWaiterRegistration<T> registration(*state, id);
        co_await wakeup.wait();
    }
}

}  // namespace detail

}  // namespace yelt::async

#pragma once
// A multi-producer, single-consumer channel that keeps the weight of what it holds (bytes, by a
// weight function given when it is made) within a bound. Nothing is ever refused for its size
// alone: a producer asks whether there is room (try_send), waits for room (wait_for_room), or
// replaces an older queued value of the same kind (send_latest), which keeps a queue of snapshots
// from growing. The receiver gets every value in order, then Closed once every sender is gone.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "common/awaitable.hpp"
#include "common/closed.hpp"
#include "common/wakeup.hpp"

namespace yelt::async {

// Above `high`, try_send refuses and the channel counts as over its bound; wait_for_room waits
// until the receiver has taken the queue down to `low`.
struct ByteBound {
    std::size_t high = 0;
    std::size_t low = 0;
};

enum class TrySend : std::uint8_t { Queued, Full, Closed };

template <typename T>
using Weight = std::function<std::size_t(const T&)>;

template <typename T>
class ByteBoundedSender;
template <typename T>
class ByteBoundedReceiver;

template <typename T>
[[nodiscard]] std::pair<ByteBoundedSender<T>, ByteBoundedReceiver<T>> make_byte_bounded(
    ByteBound bound, Weight<T> weight);

namespace detail {

// A producer waiting for room.
struct BoundWaiter {
    std::uint64_t id = 0;
    Wakeup wakeup;
};

template <typename T>
struct BoundedState {
    struct Entry {
        T value;
        std::size_t weight = 0;
        std::uint32_t kind = 0;  // 0: never replaced
    };

    BoundedState(ByteBound b, Weight<T> w) : bound(b), weight(std::move(w)) {}

    const ByteBound bound;
    const Weight<T> weight;
    std::mutex mutex;
    std::deque<Entry> entries;
    std::size_t queued = 0;  // the weight of `entries`
    // Since when `queued` is above the high bound; empty while it is not.
    std::optional<std::chrono::steady_clock::time_point> over_since;
    std::size_t senders = 1;
    bool receiver_gone = false;
    Wakeup wakeup;
    std::vector<BoundWaiter> room_waiters;
    std::uint64_t next_room_waiter = 0;

    // Called with the mutex held after `queued` changed.
    void note_weight() {
        if (queued > bound.high) {
            if (!over_since) over_since = std::chrono::steady_clock::now();
        } else {
            over_since.reset();
        }
    }

    // Takes out the waiters that the queue now satisfies (all of them once the receiver is
    // gone); the caller notifies them after unlocking. Called with the mutex held.
    std::vector<Wakeup> take_satisfied_waiters() {
        std::vector<Wakeup> woken;
        if (!receiver_gone && queued > bound.low) return woken;
        for (auto& waiter : room_waiters)
            woken.push_back(waiter.wakeup);
        room_waiters.clear();
        return woken;
    }

    void push(T value, std::uint32_t kind) {
        const std::size_t w = weight(value);
        queued += w;
        entries.push_back(Entry{std::move(value), w, kind});
        note_weight();
    }
};

template <typename T>
asio::awaitable<std::expected<T, Closed>> receive_bounded(std::shared_ptr<BoundedState<T>> state);

template <typename T>
asio::awaitable<bool> wait_for_bounded_room(std::shared_ptr<BoundedState<T>> state);

// What both ends can read of the queue: its weight now, and since when it is over the high bound.
template <typename T>
std::size_t queued_bytes(const std::shared_ptr<BoundedState<T>>& state) {
    if (!state) return 0;
    std::lock_guard lock(state->mutex);
    return state->queued;
}
template <typename T>
std::optional<std::chrono::steady_clock::time_point> over_bound_since(
    const std::shared_ptr<BoundedState<T>>& state) {
    if (!state) return std::nullopt;
    std::lock_guard lock(state->mutex);
    return state->over_since;
}

}  // namespace detail

// Copies are further senders; the channel closes when the last one is destroyed.
template <typename T>
class ByteBoundedSender {
  public:
    ByteBoundedSender(const ByteBoundedSender& other) : state_(other.state_) {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    ByteBoundedSender(ByteBoundedSender&&) noexcept = default;
    ByteBoundedSender& operator=(ByteBoundedSender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~ByteBoundedSender() {
        if (!state_) return;
        bool last = false;
        {
            std::lock_guard lock(state_->mutex);
            last = --state_->senders == 0;
        }
        if (last) state_->wakeup.notify();
    }

    // Queues the value unless more than the high bound is queued already (Full: the value stays
    // with the caller) or the receiver is gone (Closed). Never waits.
    [[nodiscard]] TrySend try_send(T& value) const {
        if (!state_) return TrySend::Closed;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->receiver_gone) return TrySend::Closed;
            if (state_->queued > state_->bound.high) return TrySend::Full;
            state_->push(std::move(value), 0);
        }
        state_->wakeup.notify();
        return TrySend::Queued;
    }

    // Puts the value in the place of the queued value of the same `kind` (not 0) when there is
    // one, else queues it at the end, whatever is queued: only the latest value of a kind is kept.
    // False when the receiver is gone.
    [[nodiscard]] bool send_latest(T value, std::uint32_t kind) const {
        if (!state_) return false;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->receiver_gone) return false;
            auto& entries = state_->entries;
            auto it = std::find_if(entries.begin(), entries.end(),
                                   [kind](const auto& entry) { return entry.kind == kind; });
            if (it == entries.end()) {
                state_->push(std::move(value), kind);
            } else {
                const std::size_t w = state_->weight(value);
                state_->queued = state_->queued - it->weight + w;
                it->value = std::move(value);
                it->weight = w;
                state_->note_weight();
            }
        }
        state_->wakeup.notify();
        return true;
    }

    // Completes with true once at most the low bound is queued (at once when the queue is not
    // over its high bound), or with false once the receiver is gone. Never blocks a thread; any
    // number of producers may wait at a time. Cancellable through the awaiting operation's
    // cancellation slot.
    [[nodiscard]] asio::awaitable<bool> wait_for_room() const {
        return detail::wait_for_bounded_room(state_);
    }

    [[nodiscard]] bool is_closed() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return state_->receiver_gone;
    }

    // The weight of the values queued now.
    [[nodiscard]] std::size_t queued_bytes() const { return detail::queued_bytes(state_); }

    // Since when more than the high bound is queued; empty while it is not.
    [[nodiscard]] std::optional<std::chrono::steady_clock::time_point> over_bound_since() const {
        return detail::over_bound_since(state_);
    }

  private:
    friend std::pair<ByteBoundedSender<T>, ByteBoundedReceiver<T>> make_byte_bounded<T>(ByteBound,
                                                                                        Weight<T>);
    explicit ByteBoundedSender(std::shared_ptr<detail::BoundedState<T>> state)
        : state_(std::move(state)) {}

    std::shared_ptr<detail::BoundedState<T>> state_;
};

template <typename T>
class ByteBoundedReceiver {
  public:
    ByteBoundedReceiver(ByteBoundedReceiver&&) noexcept = default;
    ByteBoundedReceiver& operator=(ByteBoundedReceiver&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~ByteBoundedReceiver() { close(); }

    // The next value in queue order, or Closed once every sender is gone and every queued value
    // was received. One receive at a time. Cancellable through the awaiting operation's
    // cancellation slot; a cancelled receive takes no value. Bind the result to a local before
    // testing it: g++ 12 miscompiles a co_await inside an if or while condition.
    [[nodiscard]] asio::awaitable<std::expected<T, Closed>> receive() {
        return detail::receive_bounded(state_);
    }

    [[nodiscard]] std::size_t queued_bytes() const { return detail::queued_bytes(state_); }

    // Since when more than the high bound is queued; empty while it is not.
    [[nodiscard]] std::optional<std::chrono::steady_clock::time_point> over_bound_since() const {
        return detail::over_bound_since(state_);
    }

  private:
    friend std::pair<ByteBoundedSender<T>, ByteBoundedReceiver<T>> make_byte_bounded<T>(ByteBound,
                                                                                        Weight<T>);
    explicit ByteBoundedReceiver(std::shared_ptr<detail::BoundedState<T>> state)
        : state_(std::move(state)) {}

    // Later sends fail, and what is queued is dropped now; producers waiting for room learn that
    // there will be none.
    void close() {
        if (!state_) return;
        std::deque<typename detail::BoundedState<T>::Entry> dropped;
        std::vector<Wakeup> woken;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_gone = true;
            state_->queued = 0;
            state_->over_since.reset();
            dropped.swap(state_->entries);
            woken = state_->take_satisfied_waiters();
        }
        for (const auto& wakeup : woken)
            wakeup.notify();
    }

    std::shared_ptr<detail::BoundedState<T>> state_;
};

template <typename T>
std::pair<ByteBoundedSender<T>, ByteBoundedReceiver<T>> make_byte_bounded(ByteBound bound,
                                                                          Weight<T> weight) {
    auto state = std::make_shared<detail::BoundedState<T>>(bound, std::move(weight));
    return {ByteBoundedSender<T>(state), ByteBoundedReceiver<T>(state)};
}

namespace detail {

template <typename T>
asio::awaitable<std::expected<T, Closed>> receive_bounded(std::shared_ptr<BoundedState<T>> state) {
    if (!state) co_return std::unexpected(Closed());
    for (;;) {
        std::optional<std::expected<T, Closed>> result;
        std::vector<Wakeup> woken;
        {
            std::lock_guard lock(state->mutex);
            if (!state->entries.empty()) {
                auto& front = state->entries.front();
                state->queued -= front.weight;
                result.emplace(std::move(front.value));
                state->entries.pop_front();
                state->note_weight();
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
class BoundWaiterRegistration {
  public:
    BoundWaiterRegistration(BoundedState<T>& state, std::uint64_t id) : state_(state), id_(id) {}
    BoundWaiterRegistration(const BoundWaiterRegistration&) = delete;
    BoundWaiterRegistration& operator=(const BoundWaiterRegistration&) = delete;
    ~BoundWaiterRegistration() {
        std::lock_guard lock(state_.mutex);
        std::erase_if(state_.room_waiters,
                      [this](const BoundWaiter& waiter) { return waiter.id == id_; });
    }

  private:
    BoundedState<T>& state_;
    std::uint64_t id_;
};

template <typename T>
asio::awaitable<bool> wait_for_bounded_room(std::shared_ptr<BoundedState<T>> state) {
    if (!state) co_return false;
    {
        std::lock_guard lock(state->mutex);
        if (state->receiver_gone) co_return false;
        if (state->queued <= state->bound.high) co_return true;
    }
    for (;;) {
        Wakeup wakeup;
        std::uint64_t id = 0;
        {
            std::lock_guard lock(state->mutex);
            if (state->receiver_gone) co_return false;
            if (state->queued <= state->bound.low) co_return true;
            id = state->next_room_waiter++;
            state->room_waiters.push_back(BoundWaiter{id, wakeup});
        }
        BoundWaiterRegistration<T> registration(*state, id);
        co_await wakeup.wait();
    }
}

}  // namespace detail

}  // namespace yelt::async

#pragma once
// A one-shot channel for one value, such as a reply someone waits for. The sender may live on any
// thread; dropping it unsent closes the channel, and a send fails once the receiver is gone.

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "common/awaitable.hpp"
#include "common/closed.hpp"
#include "common/wakeup.hpp"

namespace yelt::async {

template <typename T>
class OneshotSender;
template <typename T>
class OneshotReceiver;

template <typename T>
[[nodiscard]] std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot();

namespace detail {

template <typename T>
struct OneshotState {
    std::mutex mutex;
    std::optional<T> value;
    bool sender_done = false;  // sent or dropped: nothing more will come
    bool receiver_gone = false;
    Wakeup wakeup;
};

template <typename T>
asio::awaitable<std::expected<T, Closed>> receive_oneshot(OneshotReceiver<T> receiver);

}  // namespace detail

template <typename T>
class OneshotSender {
  public:
    OneshotSender(OneshotSender&&) noexcept = default;
    OneshotSender& operator=(OneshotSender&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~OneshotSender() { close(); }

    // Hands the value over; false when the receiver is gone or a value was already sent (the value
    // is then dropped).
    [[nodiscard]] bool send(T value) {
        if (!state_) return false;
        auto state = std::move(state_);
        {
            std::lock_guard lock(state->mutex);
            state->sender_done = true;
            if (state->receiver_gone) return false;
            state->value.emplace(std::move(value));
        }
        state->wakeup.notify();
        return true;
    }

    // True when a send would fail: the receiver is gone or the value was already sent.
    [[nodiscard]] bool is_closed() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return state_->receiver_gone;
    }

  private:
    friend std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot<T>();
    explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state)
        : state_(std::move(state)) {}

    void close() {
        if (!state_) return;
        auto state = std::move(state_);
        {
            std::lock_guard lock(state->mutex);
            state->sender_done = true;
        }
        state->wakeup.notify();
    }

    std::shared_ptr<detail::OneshotState<T>> state_;
};

template <typename T>
class OneshotReceiver {
  public:
    OneshotReceiver(OneshotReceiver&&) noexcept = default;
    OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~OneshotReceiver() { close(); }

    // Waits for the value, or Closed when the sender was dropped unsent. The receiver moves into
    // the wait, so a wait that is given up (a time limit, a cancellation) drops it and makes later
    // sends fail. Cancellable through the awaiting operation's cancellation slot.
    [[nodiscard]] asio::awaitable<std::expected<T, Closed>> receive() && {
        return detail::receive_oneshot(std::move(*this));
    }

  private:
    friend std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot<T>();
    friend asio::awaitable<std::expected<T, Closed>> detail::receive_oneshot<T>(OneshotReceiver<T>);
    explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state)
        : state_(std::move(state)) {}

    void close() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->receiver_gone = true;
        state_->value.reset();
    }

    std::shared_ptr<detail::OneshotState<T>> state_;
};

template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
    auto state = std::make_shared<detail::OneshotState<T>>();
    return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

namespace detail {

template <typename T>
asio::awaitable<std::expected<T, Closed>> receive_oneshot(OneshotReceiver<T> receiver) {
    auto state = receiver.state_;
    if (!state) co_return std::unexpected(Closed());
    for (;;) {
        {
            std::lock_guard lock(state->mutex);
            if (state->value) {
                std::expected<T, Closed> result(std::move(*state->value));
                state->value.reset();
                co_return result;
            }
            if (state->sender_done) co_return std::unexpected(Closed());
        }
        co_await state->wakeup.wait();
    }
}

}  // namespace detail

}  // namespace yelt::async

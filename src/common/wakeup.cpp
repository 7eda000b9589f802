#include "common/wakeup.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <mutex>

namespace yelt::async {

namespace {

using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

}  // namespace

struct Wakeup::Impl {
    // Recursive: see notify().
    std::recursive_mutex mutex;
    bool latched = false;
    // The channel of the coroutine waiting now, shared with that coroutine's frame.
    std::shared_ptr<Channel> waiting;
};

namespace {

// Unregisters the waiting channel when the wait ends, also when its frame is destroyed unresumed
// (a context shutting down), so notify() never touches a dead channel.
class WaitingRegistration {
  public:
    WaitingRegistration(Wakeup::Impl& impl, const Channel* channel)
        : impl_(impl), channel_(channel) {}
    WaitingRegistration(const WaitingRegistration&) = delete;
    WaitingRegistration& operator=(const WaitingRegistration&) = delete;
    ~WaitingRegistration() {
        std::lock_guard lock(impl_.mutex);
        if (impl_.waiting.get() == channel_) impl_.waiting.reset();
    }

  private:
    Wakeup::Impl& impl_;
    const Channel* channel_;
};

asio::awaitable<void> wait_for_wakeup(std::shared_ptr<Wakeup::Impl> impl) {
    auto executor = co_await asio::this_coro::executor;
    auto channel = std::make_shared<Channel>(executor, 1);
    {
        std::lock_guard lock(impl->mutex);
        if (impl->latched) {
            impl->latched = false;
            co_return;
        }
        impl->waiting = channel;
    }
    WaitingRegistration registration(*impl, channel.get());
    const auto token = asio::as_tuple(asio::use_awaitable);
    auto [error] = co_await channel->async_receive(token);
    if (error) throw boost::system::system_error(error);
}

}  // namespace

Wakeup::Wakeup() : impl_(std::make_shared<Impl>()) {}

void Wakeup::notify() const {
    // Held while sending, so that a waiter resumed on another thread cannot end its wait (and
    // perhaps its execution context) before the send has returned. Recursive, because a context
    // that is shutting down destroys the waiter's completion at once, inside the send, and the
    // waiter's frame goes with it and unregisters under this lock on this thread; the channel
    // then lives on in `waiting` until the send has returned.
    std::lock_guard lock(impl_->mutex);
    std::shared_ptr<Channel> waiting = std::move(impl_->waiting);
    impl_->waiting.reset();
    if (!waiting) {
        impl_->latched = true;
        return;
    }
    (void)waiting->try_send(boost::system::error_code());
}

asio::awaitable<void> Wakeup::wait() const {
    return wait_for_wakeup(impl_);
}

}  // namespace yelt::async

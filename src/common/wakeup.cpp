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
    std::mutex mutex;
    bool latched = false;
    // The channel of the coroutine waiting now. It lives in that coroutine's frame, so it never
    // outlives the execution context even when this state does.
    Channel* waiting = nullptr;
};

namespace {

// Unregisters the waiting channel when the wait ends, also when its frame is destroyed unresumed
// (a context shutting down), so notify() never touches a dead channel.
class WaitingRegistration {
  public:
    WaitingRegistration(Wakeup::Impl& impl, Channel& channel) : impl_(impl), channel_(channel) {}
    WaitingRegistration(const WaitingRegistration&) = delete;
    WaitingRegistration& operator=(const WaitingRegistration&) = delete;
    ~WaitingRegistration() {
        std::lock_guard lock(impl_.mutex);
        if (impl_.waiting == &channel_) impl_.waiting = nullptr;
    }

  private:
    Wakeup::Impl& impl_;
    Channel& channel_;
};

asio::awaitable<void> wait_for_wakeup(std::shared_ptr<Wakeup::Impl> impl) {
    auto executor = co_await asio::this_coro::executor;
    Channel channel(executor, 1);
    {
        std::lock_guard lock(impl->mutex);
        if (impl->latched) {
            impl->latched = false;
            co_return;
        }
        impl->waiting = &channel;
    }
    WaitingRegistration registration(*impl, channel);
    const auto token = asio::as_tuple(asio::use_awaitable);
    auto [error] = co_await channel.async_receive(token);
    if (error) throw boost::system::system_error(error);
}

}  // namespace

Wakeup::Wakeup() : impl_(std::make_shared<Impl>()) {}

void Wakeup::notify() const {
    std::lock_guard lock(impl_->mutex);
    if (impl_->waiting != nullptr) {
        // The channel posts the waiter's completion; it never runs it here, under the lock.
        (void)impl_->waiting->try_send(boost::system::error_code());
        impl_->waiting = nullptr;
    } else {
        impl_->latched = true;
    }
}

asio::awaitable<void> Wakeup::wait() const {
    return wait_for_wakeup(impl_);
}

}  // namespace yelt::async

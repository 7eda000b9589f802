#include "common/cancel_token.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace yelt::async {

namespace {

using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Runs on whichever thread cancels; the channel posts the waiter's completion to its executor.
struct WakeOnStop {
    Channel* channel;
    void operator()() const { (void)channel->try_send(boost::system::error_code()); }
};

asio::awaitable<void> wait_for_stop(std::stop_token token) {
    auto executor = co_await asio::this_coro::executor;
    Channel channel(executor, 1);
    // Declared after the channel: its destructor waits for a callback running on another thread,
    // so the channel is still alive while the callback uses it.
    std::stop_callback<WakeOnStop> on_stop(token, WakeOnStop{&channel});
    const auto completion = asio::as_tuple(asio::use_awaitable);
    auto [error] = co_await channel.async_receive(completion);
    if (error) throw boost::system::system_error(error);
}

}  // namespace

asio::awaitable<void> CancelToken::wait() const {
    return wait_for_stop(source_.get_token());
}

}  // namespace yelt::async

#include "support/run_async.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace yelt::test_support::detail {

namespace {

// A coroutine that ignores its cancellation gets this long before the context is stopped.
constexpr std::chrono::seconds kGrace(2);

// Coroutines the test spawned and left waiting are destroyed with the context.
struct MarkDone {
    asio::io_context* context;
    bool* done;
    void operator()(std::exception_ptr) const {
        *done = true;
        context->stop();
    }
};

struct StopContext {
    asio::io_context* context;
    void operator()(boost::system::error_code error) const {
        if (!error) context->stop();
    }
};

struct OnDeadline {
    asio::io_context* context;
    asio::cancellation_signal* signal;
    asio::steady_timer* deadline;
    bool* expired;
    void operator()(boost::system::error_code error) const {
        if (error) return;
        *expired = true;
        signal->emit(asio::cancellation_type::terminal);
        deadline->expires_after(kGrace);
        deadline->async_wait(StopContext{context});
    }
};

}  // namespace

bool run_to_completion(asio::awaitable<void> work, RunOptions options) {
    // Declared before the context: the coroutine's frame, destroyed with the context, still
    // unregisters from the signal.
    asio::cancellation_signal signal;
    bool done = false;
    bool expired = false;
    asio::io_context context;
    asio::steady_timer deadline(context, options.deadline);
    deadline.async_wait(OnDeadline{&context, &signal, &deadline, &expired});
    asio::co_spawn(context, std::move(work),
                   asio::bind_cancellation_slot(signal.slot(), MarkDone{&context, &done}));
    context.run();
    if (expired) {
        ADD_FAILURE() << "coroutine still running after " << options.deadline.count()
                      << " ms; it was cancelled" << (done ? "" : " and did not stop");
    }
    return done && !expired;
}

}  // namespace yelt::test_support::detail

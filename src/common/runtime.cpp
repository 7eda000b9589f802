/*
 * Holds one io_context behind a pimpl and runs it on a fixed set of threads, each calling run on
 * the shared context. The work guard keeps run from returning while the context has nothing
 * queued. stop drops the guard, stops the context and joins the threads.
 */
#include "common/runtime.hpp"

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <thread>
#include <vector>

namespace yelt::async {

struct Runtime::Impl {
    asio::io_context context;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
    std::vector<std::thread> threads;
};

Runtime::Runtime(unsigned threads) : impl_(std::make_unique<Impl>()) {
    // Zero falls back to the core count, and to 1 when hardware_concurrency reports 0.
    if (threads == 0) threads = std::max(1U, std::thread::hardware_concurrency());
    impl_->keep_running.emplace(impl_->context.get_executor());
    impl_->threads.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) {
        impl_->threads.emplace_back([context = &impl_->context] { context->run(); });
    }
}

Runtime::~Runtime() {
    stop();
}

Executor Runtime::executor() const {
    return impl_->context.get_executor();
}

unsigned Runtime::threads() const {
    return static_cast<unsigned>(impl_->threads.size());
}

void Runtime::stop() {
    impl_->keep_running.reset();
    impl_->context.stop();
    for (auto& thread : impl_->threads) {
        if (thread.joinable()) thread.join();
    }
}

}  // namespace yelt::async

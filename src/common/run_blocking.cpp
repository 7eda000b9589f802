#include "common/run_blocking.hpp"

#include "common/blocking_race.hpp"

#include <algorithm>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

namespace yelt::async {

namespace {

// The blocking pool belongs to the execution context: the runtime's and every test's context get
// one of their own, and it is joined when the context is destroyed, before its queued handlers.
class BlockingPoolService : public asio::execution_context::service {
  public:
    using key_type = BlockingPoolService;
    static inline asio::execution_context::id id;

    explicit BlockingPoolService(asio::execution_context& context)
        : asio::execution_context::service(context), pool_(blocking_pool_threads()) {}

    asio::thread_pool& pool() { return pool_; }

  private:
    // Queued jobs still run: a file write must not be lost at shutdown. Their completions land in
    // the stopped context and are destroyed with it.
    void shutdown() override { pool_.join(); }

    asio::thread_pool pool_;
};

struct StartOnPool {
    asio::thread_pool* pool;

    template <typename Handler>
    void operator()(Handler handler, std::move_only_function<void()> job) const {
        auto resume = asio::get_associated_executor(handler);
        // Keeps the caller's context running while the job is away from it.
        auto work = asio::make_work_guard(resume);
        asio::post(*pool, [job = std::move(job), handler = std::move(handler),
                           work = std::move(work)]() mutable {
            job();
            auto executor = work.get_executor();
            asio::post(executor, std::move(handler));
            work.reset();
        });
    }
};

}  // namespace

unsigned blocking_pool_threads() {
    return std::max(4U, std::thread::hardware_concurrency());
}

namespace detail {

asio::awaitable<void> run_on_blocking_pool(std::move_only_function<void()> job) {
    auto executor = co_await asio::this_coro::executor;
    auto& context = asio::query(executor, asio::execution::context);
    auto& service = asio::use_service<BlockingPoolService>(context);
    const StartOnPool start{&service.pool()};
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(start, asio::use_awaitable,
                                                                         std::move(job));
}

asio::awaitable<void> post_to_blocking_pool(std::move_only_function<void()> job) {
    auto executor = co_await asio::this_coro::executor;
    auto& context = asio::query(executor, asio::execution::context);
    auto& service = asio::use_service<BlockingPoolService>(context);
    asio::post(service.pool(), std::move(job));
}

namespace {

asio::awaitable<void> until_finished(std::shared_ptr<const JobEnd> job) {
    while (!job->finished())
        co_await job->wakeup().wait();
}

}  // namespace

asio::awaitable<bool> wait_for_job(std::shared_ptr<const JobEnd> job, CancelToken cancel,
                                   std::chrono::steady_clock::duration grace) {
    auto first = until_finished(job);
    if (co_await unless_cancelled(std::move(first), std::move(cancel))) co_return true;
    if (grace <= std::chrono::steady_clock::duration::zero()) co_return job->finished();
    auto late = until_finished(job);
    co_return (co_await with_limit(std::move(late), grace, CancelToken())).has_value();
}

}  // namespace detail

}  // namespace yelt::async

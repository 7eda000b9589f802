// The runtime, the blocking pool, spawned coroutines and the cancellation token.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/cancel_token.hpp"
#include "common/limited_wait.hpp"
#include "common/oneshot.hpp"
#include "common/run_blocking.hpp"
#include "common/runtime.hpp"
#include "common/spawn.hpp"
#include "common/unbounded_channel.hpp"
#include "support/run_async.hpp"

namespace yelt::async {
namespace {

using std::chrono::seconds;
using yelt::test_support::run_async;

// Polls `done` until it holds or ten seconds pass.
template <typename Predicate>
bool eventually(Predicate done) {
    const auto deadline = std::chrono::steady_clock::now() + seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

struct SquareOnPool {
    int n;
    std::thread::id io_thread;
    int operator()() const {
        EXPECT_NE(std::this_thread::get_id(), io_thread) << "blocking job ran on the I/O thread";
        return n * n;
    }
};

asio::awaitable<void> square_and_report(int n, std::thread::id io_thread,
                                        UnboundedSender<int> results) {
    const SquareOnPool job{n, io_thread};
    const int square = co_await run_blocking(job);
    EXPECT_TRUE(results.send(square));
}

asio::awaitable<long> squares_from_many_coroutines(int count) {
    auto executor = co_await asio::this_coro::executor;
    auto [sender, receiver] = make_unbounded<int>();
    for (int n = 1; n <= count; ++n) {
        spawn(executor, "square", square_and_report(n, std::this_thread::get_id(), sender));
    }
    { auto gone = std::move(sender); }
    long sum = 0;
    for (;;) {
        auto square = co_await receiver.receive();
        if (!square) break;
        sum += *square;
    }
    co_return sum;
}

TEST(AsyncRunBlocking, ManyCoroutinesGetTheirOwnResults) {
    constexpr int kCount = 64;
    EXPECT_EQ(run_async(squares_from_many_coroutines(kCount)),
              static_cast<long>(kCount) * (kCount + 1) * (2 * kCount + 1) / 6);
}

// Each job waits, with a deadline, for all the others to have started: it only succeeds when the
// pool runs that many at once.
struct MeetTheOthers {
    std::shared_ptr<std::latch> started;
    bool operator()() const {
        started->count_down();
        return eventually([this] { return started->try_wait(); });
    }
};

asio::awaitable<bool> meet_on_pool(std::shared_ptr<std::latch> started) {
    const MeetTheOthers job{std::move(started)};
    co_return co_await run_blocking(job);
}

asio::awaitable<void> meet_and_report(std::shared_ptr<std::latch> started,
                                      UnboundedSender<bool> met) {
    const bool all = co_await meet_on_pool(std::move(started));
    EXPECT_TRUE(met.send(all));
}

asio::awaitable<int> meetings(std::ptrdiff_t parallel) {
    auto executor = co_await asio::this_coro::executor;
    auto started = std::make_shared<std::latch>(parallel);
    auto [sender, receiver] = make_unbounded<bool>();
    for (std::ptrdiff_t i = 0; i < parallel; ++i)
        spawn(executor, "meet", meet_and_report(started, sender));
    { auto gone = std::move(sender); }
    int met = 0;
    for (;;) {
        auto next = co_await receiver.receive();
        if (!next) break;
        met += *next ? 1 : 0;
    }
    co_return met;
}

TEST(AsyncRunBlocking, PoolRunsAtLeastFourJobsAtOnce) {
    EXPECT_GE(blocking_pool_threads(), 4U);
    EXPECT_GE(blocking_pool_threads(), std::thread::hardware_concurrency());
    const auto parallel = static_cast<std::ptrdiff_t>(blocking_pool_threads());
    EXPECT_EQ(run_async(meetings(parallel)), parallel);
}

// What a job holds is let go before its caller resumes: a file it captured is closed (and a part
// file removed) by the time the result is seen. The capture takes its time to let go, which is
// what would let a caller resumed early see it still held.
struct SlowRelease {
    std::shared_ptr<std::atomic<bool>> released;
    SlowRelease(std::shared_ptr<std::atomic<bool>> flag) : released(std::move(flag)) {}
    SlowRelease(SlowRelease&& other) noexcept = default;
    ~SlowRelease() {
        if (!released) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        released->store(true);
    }
    int operator()() const { return 1; }
};

asio::awaitable<bool> released_when_resumed() {
    auto released = std::make_shared<std::atomic<bool>>(false);
    SlowRelease job(released);
    (void)co_await run_blocking(std::move(job));
    co_return released->load();
}

TEST(AsyncRunBlocking, AJobsCapturesAreReleasedBeforeItsCallerResumes) {
    EXPECT_TRUE(run_async(released_when_resumed()));
}

struct ThrowOnPool {
    int operator()() const { throw std::runtime_error("disk on fire"); }
};

asio::awaitable<std::string> catch_pool_failure() {
    try {
        const ThrowOnPool job;
        (void)co_await run_blocking(job);
    } catch (const std::runtime_error& error) {
        co_return error.what();
    }
    co_return "no exception";
}

struct NothingToReturn {
    std::atomic<int>* calls;
    void operator()() const { ++*calls; }
};

asio::awaitable<void> run_void_job(std::atomic<int>* calls) {
    const NothingToReturn job{calls};
    co_await run_blocking(job);
}

TEST(AsyncRunBlocking, ExceptionIsRethrownInTheCoroutineAndVoidJobsRun) {
    EXPECT_EQ(run_async(catch_pool_failure()), "disk on fire");
    std::atomic<int> calls = 0;
    run_async(run_void_job(&calls));
    EXPECT_EQ(calls, 1);
}

asio::awaitable<void> fail_with(std::string text) {
    throw std::runtime_error(text);
    co_return;
}

asio::awaitable<void> throw_a_number() {
    throw 7;
    co_return;
}

struct FailureRecord {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> failures;
};

// Restores the observer even when an assertion ends the test early.
struct ObserverGuard {
    ~ObserverGuard() { set_spawn_failure_observer({}); }
};

TEST(AsyncSpawn, FailureIsLoggedWithTheTaskName) {
    auto record = std::make_shared<FailureRecord>();
    ObserverGuard guard;
    set_spawn_failure_observer([record](std::string_view name, std::string_view failure) {
        std::lock_guard lock(record->mutex);
        record->failures.emplace_back(name, failure);
    });
    Runtime runtime(2);
    spawn(runtime.executor(), "task runner", fail_with("boom"));
    spawn(runtime.executor(), "odd thrower", throw_a_number());
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(record->mutex);
        return record->failures.size() == 2;
    }));
    std::lock_guard lock(record->mutex);
    std::set<std::pair<std::string, std::string>> seen(record->failures.begin(),
                                                       record->failures.end());
    EXPECT_EQ(seen, (std::set<std::pair<std::string, std::string>>{
                        {"task runner", "boom"}, {"odd thrower", "unknown exception"}}));
}

asio::awaitable<void> report_thread(std::shared_ptr<std::promise<std::thread::id>> where) {
    const auto job = [] { return std::this_thread::get_id(); };
    const auto pool_thread = co_await run_blocking(job);
    EXPECT_NE(pool_thread, std::this_thread::get_id());
    where->set_value(std::this_thread::get_id());
}

TEST(AsyncRuntime, RunsSpawnedCoroutinesOnItsThreads) {
    Runtime runtime(3);
    EXPECT_EQ(runtime.threads(), 3U);
    auto where = std::make_shared<std::promise<std::thread::id>>();
    auto answer = where->get_future();
    spawn(runtime.executor(), "report", report_thread(where));
    ASSERT_EQ(answer.wait_for(seconds(10)), std::future_status::ready);
    EXPECT_NE(answer.get(), std::this_thread::get_id());
    runtime.stop();
    runtime.stop();  // a second stop does nothing
}

// A coroutine still waiting when the runtime ends is destroyed with it, dropping what it held.
asio::awaitable<void> wait_forever(OneshotReceiver<int> receiver) {
    (void)co_await std::move(receiver).receive();
}

TEST(AsyncRuntime, StopDestroysWaitingCoroutines) {
    auto [sender, receiver] = make_oneshot<int>();
    {
        Runtime runtime(2);
        spawn(runtime.executor(), "waiter", wait_forever(std::move(receiver)));
    }
    EXPECT_TRUE(sender.is_closed());
}

struct HeldJob {
    std::atomic<int>* started;
    std::atomic<bool>* release;
    std::atomic<int>* finished;
    void operator()() const {
        ++*started;
        EXPECT_TRUE(eventually([this] { return release->load(); }));
        ++*finished;
    }
};

// `queued` counts the jobs handed to the pool: the hand-over happens in the same step of the
// coroutine as the count, so a runtime stopped after it still has the job.
asio::awaitable<void> run_held_job(HeldJob job, std::atomic<int>* queued) {
    ++*queued;
    co_await run_blocking(job);
}

// Blocking jobs still queued when the runtime ends are run, not dropped (a file write must not be
// lost); ending the runtime waits for them.
TEST(AsyncRuntime, EndingTheRuntimeFinishesQueuedBlockingJobs) {
    const int jobs = static_cast<int>(blocking_pool_threads()) * 2;
    std::atomic<int> started = 0;
    std::atomic<bool> release = false;
    std::atomic<int> finished = 0;
    std::atomic<bool> stopped = false;
    std::atomic<int> queued = 0;
    std::thread releaser([&] {
        EXPECT_TRUE(eventually([&] { return stopped.load(); }));
        release = true;
    });
    {
        Runtime runtime(2);
        for (int i = 0; i < jobs; ++i) {
            spawn(runtime.executor(), "held",
                  run_held_job(HeldJob{&started, &release, &finished}, &queued));
        }
        // Every job is queued (a coroutine that had not run yet would hand over nothing) and the
        // pool is busy, so some are still waiting when the runtime ends.
        ASSERT_TRUE(eventually([&] {
            return queued == jobs && started >= static_cast<int>(blocking_pool_threads());
        }));
        runtime.stop();
        EXPECT_LT(finished, jobs);
        stopped = true;
    }
    releaser.join();
    EXPECT_EQ(finished, jobs);
}

TEST(AsyncCancelToken, CopiesShareOneFinalState) {
    CancelToken token;
    const CancelToken copy = token;
    std::atomic<int> callbacks = 0;
    std::stop_callback early(token.stop_token(), [&] { ++callbacks; });
    EXPECT_FALSE(copy.is_cancelled());
    copy.cancel();
    copy.cancel();
    EXPECT_TRUE(token.is_cancelled());
    EXPECT_EQ(callbacks, 1);
    // Registered after the cancellation: runs at once.
    std::stop_callback late(token.stop_token(), [&] { ++callbacks; });
    EXPECT_EQ(callbacks, 2);
    EXPECT_FALSE(CancelToken().is_cancelled()) << "a new token is a new state";
}

asio::awaitable<int> wait_for_cancel(CancelToken token) {
    co_await token.wait();
    co_return 1;
}

TEST(AsyncCancelToken, WaitCompletesWhenCancelledFromAnotherThread) {
    for (int round = 0; round < 100; ++round) {
        CancelToken token;
        std::thread canceller([token] { token.cancel(); });
        EXPECT_EQ(run_async(wait_for_cancel(token)), 1);
        canceller.join();
    }
    CancelToken already;
    already.cancel();
    EXPECT_EQ(run_async(wait_for_cancel(already)), 1);
}

}  // namespace
}  // namespace yelt::async

// Waits raced against a time limit and a cancellation token.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>
#include <utility>

#include "common/blocking_race.hpp"
#include "common/cancel_token.hpp"
#include "common/limited_wait.hpp"
#include "common/oneshot.hpp"
#include "support/run_async.hpp"

namespace yelt::async {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using yelt::test_support::run_async;

using Reply = std::expected<std::expected<int, Closed>, WaitEnd>;

// Wraps the receive in with_limit, giving a nested result: the outer error is the WaitEnd that
// beat the wait, and the inner error is Closed when the sender went away without sending, so a
// delivered 42 still compares equal to 42 through both layers.
asio::awaitable<Reply> wait_reply(OneshotReceiver<int> receiver, std::chrono::milliseconds limit,
                                  CancelToken cancel) {
    co_return co_await with_limit(std::move(receiver).receive(), limit, std::move(cancel));
}

TEST(AsyncRace, ValueWins) {
    auto [sender, receiver] = make_oneshot<int>();
    ASSERT_TRUE(sender.send(42));
    // The value is sent before the race begins, so it is ready at once and the ten-second limit
    // never comes into play.
    EXPECT_EQ(run_async(wait_reply(std::move(receiver), seconds(10), CancelToken())), 42);
}

TEST(AsyncRace, ClosedChannelIsTheWaitsOwnOutcome) {
    auto [sender, receiver] = make_oneshot<int>();
    { auto gone = std::move(sender); }
    // The sender was dropped without sending, so the receive itself finishes with Closed; the
    // outer result is a success because neither the limit nor the token won.
    const auto result = run_async(wait_reply(std::move(receiver), seconds(10), CancelToken()));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, std::unexpected(Closed()));
}

TEST(AsyncRace, TimeoutWinsAndDropsTheWait) {
    auto [sender, receiver] = make_oneshot<int>();
    // Nothing is ever sent, so only the 20 ms limit can end this wait.
    const auto result = run_async(wait_reply(std::move(receiver), milliseconds(20), CancelToken()));
    EXPECT_EQ(result, std::unexpected(WaitEnd::TimedOut));
    // The receive was cancelled and its receiver dropped: a late reply finds no one waiting.
    EXPECT_TRUE(sender.is_closed());
    // send reports false because the receiver was destroyed together with the cancelled receive.
    EXPECT_FALSE(sender.send(1));
}

TEST(AsyncRace, CancellationFromAnotherThreadWins) {
    auto [sender, receiver] = make_oneshot<int>();
    CancelToken cancel;
    // The copied token shares its state with `cancel`, so the cancellation lands whether this
    // thread runs before or during run_async.
    std::thread canceller([cancel] { cancel.cancel(); });
    const auto result = run_async(wait_reply(std::move(receiver), seconds(30), cancel));
    // Joined only after the race has returned, so the cancellation may land at any point of it.
    canceller.join();
    EXPECT_EQ(result, std::unexpected(WaitEnd::Cancelled));
    EXPECT_TRUE(sender.is_closed());
}

// Cancels the token once the race has started, then waits for a reply that never comes.
asio::awaitable<int> cancel_then_wait(CancelToken cancel, OneshotReceiver<int> receiver) {
    // The token is cancelled from inside the raced coroutine itself, so the race is already under
    // way; the receive that follows stays pending because the sender holds on and sends nothing.
    cancel.cancel();
    auto reply = co_await std::move(receiver).receive();
    co_return reply.value_or(-1);
}

TEST(AsyncRace, CancellationDuringTheWaitWins) {
    auto [sender, receiver] = make_oneshot<int>();
    CancelToken cancel;
    // The coroutine does not run yet; its body, and so the cancel, runs only once with_limit has
    // started it.
    auto wait = cancel_then_wait(cancel, std::move(receiver));
    const auto result = run_async(with_limit(std::move(wait), seconds(30), cancel));
    EXPECT_EQ(result, std::unexpected(WaitEnd::Cancelled));
    // The wait lost the race and was destroyed, and its receiver with it, which closes the
    // sender's side.
    EXPECT_TRUE(sender.is_closed());
}

asio::awaitable<int> mark_started(bool* started) {
    *started = true;
    co_return 1;
}

TEST(AsyncRace, TokenCancelledBeforehandWinsWithoutStartingTheWait) {
    CancelToken cancel;
    cancel.cancel();
    bool started = false;
    // The token is already cancelled, so with_limit must answer Cancelled without ever resuming
    // mark_started, leaving `started` false.
    const auto result = run_async(with_limit(mark_started(&started), seconds(30), cancel));
    EXPECT_EQ(result, std::unexpected(WaitEnd::Cancelled));
    EXPECT_FALSE(started);
}

// The value and the cancellation are both ready when the race is decided.
asio::awaitable<int> cancel_and_answer(CancelToken cancel) {
    // The cancel and the return happen in the same step, so when with_limit decides, both a value
    // and a cancellation are pending.
    cancel.cancel();
    co_return 5;
}

asio::awaitable<void> cancel_and_finish(CancelToken cancel) {
    cancel.cancel();
    co_return;
}

// Each round uses a fresh token so that one round's cancellation does not decide the next.
asio::awaitable<std::pair<int, int>> race_both_ready(int rounds) {
    int values = 0;
    int cancellations = 0;
    for (int i = 0; i < rounds; ++i) {
        CancelToken cancel;
        auto wait = cancel_and_answer(cancel);
        // Either outcome is correct here; the counts show that neither side is always preferred.
        const auto result = co_await with_limit(std::move(wait), seconds(30), cancel);
        if (result) {
            EXPECT_EQ(*result, 5);
            ++values;
        } else {
            EXPECT_EQ(result.error(), WaitEnd::Cancelled);
            ++cancellations;
        }
    }
    co_return std::make_pair(values, cancellations);
}

TEST(AsyncRace, BothReadyEitherMayWin) {
    // Each round is a fair coin: both outcomes in 200 rounds fail to show once in 2^199.
    const auto [values, cancellations] = run_async(race_both_ready(200));
    EXPECT_GT(values, 0);
    EXPECT_GT(cancellations, 0);
}

asio::awaitable<std::pair<int, int>> race_void_both_ready(int rounds) {
    int finished = 0;
    int cancellations = 0;
    for (int i = 0; i < rounds; ++i) {
        CancelToken cancel;
        auto wait = cancel_and_finish(cancel);
        // unless_cancelled has no time limit: only the token can beat the wait.
        const auto result = co_await unless_cancelled(std::move(wait), cancel);
        result ? ++finished : ++cancellations;
    }
    co_return std::make_pair(finished, cancellations);
}

TEST(AsyncRace, UnlessCancelledRacesOnlyTheToken) {
    auto [sender, receiver] = make_oneshot<int>();
    ASSERT_TRUE(sender.send(3));
    // A default token is never cancelled, so the ready value is all that can finish this race.
    EXPECT_EQ(run_async(unless_cancelled(std::move(receiver).receive(), CancelToken())), 3);

    const auto [finished, cancellations] = run_async(race_void_both_ready(200));
    EXPECT_GT(finished, 0);
    EXPECT_GT(cancellations, 0);
}

asio::awaitable<int> fail_at_once() {
    // Throws on the first resume; the co_return only makes the function a coroutine.
    throw std::runtime_error("provider exploded");
    co_return 0;
}

TEST(AsyncRace, FailureOfTheWaitIsRethrown) {
    try {
        (void)run_async(with_limit(fail_at_once(), seconds(30), CancelToken()));
        // Reached only if run_async returned normally instead of throwing.
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& error) {
        // The wait's own exception passes through with_limit and run_async unchanged rather than
        // being turned into a WaitEnd.
        EXPECT_STREQ(error.what(), "provider exploded");
    }
}

// A limit that has passed and a value that is ready: the value is not thrown away.
asio::awaitable<Reply> reply_after_zero_limit(int rounds) {
    // Each round makes a ready value race a limit that has already run out.
    for (int i = 0; i < rounds; ++i) {
        auto [sender, receiver] = make_oneshot<int>();
        EXPECT_TRUE(sender.send(i));
        // With a 0 ms limit both outcomes are pending at once; the test demands that the value
        // wins every time.
        auto result = co_await wait_reply(std::move(receiver), milliseconds(0), CancelToken());
        // The first round whose result is not its own value (for example TimedOut in round 3) is
        // returned early, so the test's comparison with 0 fails.
        if (result != i) co_return result;
    }
    co_return 0;
}

TEST(AsyncRace, ReadyValueBeatsAnElapsedLimit) {
    // Fifty rounds, so an occasional timeout winning would very likely show up.
    EXPECT_EQ(run_async(reply_after_zero_limit(50)), 0);
}

// A blocking job that waits for the test's word, raced against a token.
struct JobRace {
    std::expected<int, WaitEnd> result;
    bool job_done_then;  // whether the job had ended when the race returned
    // Time from just before the race started to just after it returned.
    std::chrono::milliseconds took;
};

// `on_outcome` runs once the race has returned, before the context (and its pool) is torn down.
asio::awaitable<JobRace> race_job(std::shared_future<void> go,
                                  std::shared_ptr<std::atomic<int>> runs, CancelToken cancel,
                                  milliseconds grace, std::function<void()> on_outcome = {}) {
    // The job blocks until `go` is set; fetch_add returns the old count, so a count preset to -1
    // makes it throw, and any other run adds one and returns 7.
    auto job = [go, runs] {
        go.wait();
        if (runs->fetch_add(1) < 0) throw std::runtime_error("never");
        return 7;
    };
    const auto start = std::chrono::steady_clock::now();
    // The grace is how long a cancelled race still waits for the job: a job that ends within it
    // gives its value, one that outlasts it is given up as Cancelled.
    auto result = co_await run_blocking_unless_cancelled(std::move(job), std::move(cancel), grace);
    const auto took =
        std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
    // job_done_then is read right when the race returns, before on_outcome can release the job.
    JobRace raced{std::move(result), runs->load() > 0, took};
    // Runs while the context is still alive: a job still blocked on `go` is released here so that
    // it can end before the pool is torn down.
    if (on_outcome) on_outcome();
    co_return raced;
}

TEST(BlockingRace, TheJobsValueOrACancellationThatDoesNotWaitForIt) {
    struct Case {
        const char* name;
        milliseconds cancel_after;  // negative: never
        milliseconds go_after;      // negative: as soon as the race has returned
        milliseconds grace;
        bool cancelled;
    };
    // Traced: "finishes first" gets go at 20 ms and no cancel, giving 7; "blocked when cancelled"
    // is cancelled at 50 ms with no grace; "ends within the grace" gets go 100 ms after the
    // cancel, well inside 5000 ms, giving 7; "outlasts the grace" waits 100 ms after the cancel
    // and then gives up.
    const Case cases[] = {
        {"finishes first", milliseconds(-1), milliseconds(20), milliseconds(0), false},
        {"blocked when cancelled", milliseconds(50), milliseconds(-1), milliseconds(0), true},
        {"ends within the grace", milliseconds(50), milliseconds(150), milliseconds(5000), false},
        {"outlasts the grace", milliseconds(50), milliseconds(-1), milliseconds(100), true},
    };
    for (const auto& c : cases) {
        std::promise<void> go;
        auto runs = std::make_shared<std::atomic<int>>(0);
        CancelToken cancel;
        // Captures locals by reference, which is safe because the thread is joined before this
        // iteration ends.
        std::thread driver([&] {
            const auto start = std::chrono::steady_clock::now();
            if (c.cancel_after.count() >= 0) {
                std::this_thread::sleep_until(start + c.cancel_after);
                cancel.cancel();
            }
            if (c.go_after.count() >= 0) {
                std::this_thread::sleep_until(start + c.go_after);
                go.set_value();
            }
        });
        std::function<void()> release;
        // Exactly one of the driver and this callback sets the promise, since setting a promise
        // twice throws.
        if (c.go_after.count() < 0) release = [&go] { go.set_value(); };
        const JobRace raced =
            run_async(race_job(go.get_future().share(), runs, cancel, c.grace, std::move(release)));
        driver.join();
        if (c.cancelled) {
            EXPECT_EQ(raced.result, std::unexpected(WaitEnd::Cancelled)) << c.name;
            EXPECT_FALSE(raced.job_done_then) << c.name;
            // A cancelled race must return long before the job ends, showing that it did not wait
            // for the blocked job.
            EXPECT_LT(raced.took, milliseconds(1000)) << c.name;
        } else {
            EXPECT_EQ(raced.result, 7) << c.name;
        }
        // The context is gone only once the job has ended: an abandoned job still ran to its end.
        EXPECT_EQ(runs->load(), 1) << c.name;
    }
}

TEST(BlockingRace, ATokenCancelledBeforehandStartsNothingAndFailuresAreRethrown) {
    std::promise<void> go;
    // `go` is already set, so any job started here would not block.
    go.set_value();
    const std::shared_future<void> went = go.get_future().share();
    auto runs = std::make_shared<std::atomic<int>>(0);
    CancelToken cancelled;
    cancelled.cancel();
    // The pre-cancelled token must stop the job from ever being started, so `runs` stays at 0.
    const JobRace raced = run_async(race_job(went, runs, cancelled, milliseconds(1000)));
    EXPECT_EQ(raced.result, std::unexpected(WaitEnd::Cancelled));
    EXPECT_EQ(runs->load(), 0);

    runs->store(-1);  // the job throws
    try {
        (void)run_async(race_job(went, runs, CancelToken(), milliseconds(0)));
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& error) {
        // The job's exception is rethrown out of the race itself rather than reported as a
        // WaitEnd.
        EXPECT_STREQ(error.what(), "never");
    }
}

}  // namespace
}  // namespace yelt::async

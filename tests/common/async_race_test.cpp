// Waits raced against a time limit and a cancellation token.

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <utility>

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

asio::awaitable<Reply> wait_reply(OneshotReceiver<int> receiver, std::chrono::milliseconds limit,
                                  CancelToken cancel) {
    co_return co_await with_limit(std::move(receiver).receive(), limit, std::move(cancel));
}

TEST(AsyncRace, ValueWins) {
    auto [sender, receiver] = make_oneshot<int>();
    ASSERT_TRUE(sender.send(42));
    EXPECT_EQ(run_async(wait_reply(std::move(receiver), seconds(10), CancelToken())), 42);
}

TEST(AsyncRace, ClosedChannelIsTheWaitsOwnOutcome) {
    auto [sender, receiver] = make_oneshot<int>();
    { auto gone = std::move(sender); }
    const auto result = run_async(wait_reply(std::move(receiver), seconds(10), CancelToken()));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, std::unexpected(Closed()));
}

TEST(AsyncRace, TimeoutWinsAndDropsTheWait) {
    auto [sender, receiver] = make_oneshot<int>();
    const auto result = run_async(wait_reply(std::move(receiver), milliseconds(20), CancelToken()));
    EXPECT_EQ(result, std::unexpected(WaitEnd::TimedOut));
    // The receive was cancelled and its receiver dropped: a late reply finds no one waiting.
    EXPECT_TRUE(sender.is_closed());
    EXPECT_FALSE(sender.send(1));
}

TEST(AsyncRace, CancellationFromAnotherThreadWins) {
    auto [sender, receiver] = make_oneshot<int>();
    CancelToken cancel;
    std::thread canceller([cancel] { cancel.cancel(); });
    const auto result = run_async(wait_reply(std::move(receiver), seconds(30), cancel));
    canceller.join();
    EXPECT_EQ(result, std::unexpected(WaitEnd::Cancelled));
    EXPECT_TRUE(sender.is_closed());
}

// Cancels the token once the race has started, then waits for a reply that never comes.
asio::awaitable<int> cancel_then_wait(CancelToken cancel, OneshotReceiver<int> receiver) {
    cancel.cancel();
    auto reply = co_await std::move(receiver).receive();
    co_return reply.value_or(-1);
}

TEST(AsyncRace, CancellationDuringTheWaitWins) {
    auto [sender, receiver] = make_oneshot<int>();
    CancelToken cancel;
    auto wait = cancel_then_wait(cancel, std::move(receiver));
    const auto result = run_async(with_limit(std::move(wait), seconds(30), cancel));
    EXPECT_EQ(result, std::unexpected(WaitEnd::Cancelled));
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
    const auto result = run_async(with_limit(mark_started(&started), seconds(30), cancel));
    EXPECT_EQ(result, std::unexpected(WaitEnd::Cancelled));
    EXPECT_FALSE(started);
}

// The value and the cancellation are both ready when the race is decided.
asio::awaitable<int> cancel_and_answer(CancelToken cancel) {
    cancel.cancel();
    co_return 5;
}

asio::awaitable<void> cancel_and_finish(CancelToken cancel) {
    cancel.cancel();
    co_return;
}

asio::awaitable<std::pair<int, int>> race_both_ready(int rounds) {
    int values = 0;
    int cancellations = 0;
    for (int i = 0; i < rounds; ++i) {
        CancelToken cancel;
        auto wait = cancel_and_answer(cancel);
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
        const auto result = co_await unless_cancelled(std::move(wait), cancel);
        result ? ++finished : ++cancellations;
    }
    co_return std::make_pair(finished, cancellations);
}

TEST(AsyncRace, UnlessCancelledRacesOnlyTheToken) {
    auto [sender, receiver] = make_oneshot<int>();
    ASSERT_TRUE(sender.send(3));
    EXPECT_EQ(run_async(unless_cancelled(std::move(receiver).receive(), CancelToken())), 3);

    const auto [finished, cancellations] = run_async(race_void_both_ready(200));
    EXPECT_GT(finished, 0);
    EXPECT_GT(cancellations, 0);
}

asio::awaitable<int> fail_at_once() {
    throw std::runtime_error("provider exploded");
    co_return 0;
}

TEST(AsyncRace, FailureOfTheWaitIsRethrown) {
    try {
        (void)run_async(with_limit(fail_at_once(), seconds(30), CancelToken()));
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "provider exploded");
    }
}

// A limit that has passed and a value that is ready: the value is not thrown away.
asio::awaitable<Reply> reply_after_zero_limit(int rounds) {
    for (int i = 0; i < rounds; ++i) {
        auto [sender, receiver] = make_oneshot<int>();
        EXPECT_TRUE(sender.send(i));
        auto result = co_await wait_reply(std::move(receiver), milliseconds(0), CancelToken());
        if (result != i) co_return result;
    }
    co_return 0;
}

TEST(AsyncRace, ReadyValueBeatsAnElapsedLimit) {
    EXPECT_EQ(run_async(reply_after_zero_limit(50)), 0);
}

}  // namespace
}  // namespace yelt::async

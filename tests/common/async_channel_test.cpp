// One-shot, unbounded and byte-bounded channels: delivery, closing, and senders on other threads.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/byte_bounded_channel.hpp"
#include "common/oneshot.hpp"
#include "common/unbounded_channel.hpp"
#include "support/run_async.hpp"

namespace yelt::async {
namespace {

using yelt::test_support::run_async;

TEST(AsyncOneshot, DeliversTheSentValue) {
    auto [sender, receiver] = make_oneshot<std::string>();
    // The sender is open until its one send, after which it reports closed.
    EXPECT_FALSE(sender.is_closed());
    EXPECT_TRUE(sender.send("reply"));
    EXPECT_TRUE(sender.is_closed());
    EXPECT_FALSE(sender.send("second")) << "a one-shot sender sends once";
    auto result = run_async(std::move(receiver).receive());
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, "reply");
}

TEST(AsyncOneshot, DroppedSenderClosesTheReceiver) {
    auto [sender, receiver] = make_oneshot<int>();
    { auto dropped = std::move(sender); }
    // Dropping the sender without a send makes receive end with Closed instead of waiting for a
    // value that cannot come.
    EXPECT_EQ(run_async(std::move(receiver).receive()), std::unexpected(Closed()));
}

TEST(AsyncOneshot, SendFailsOnceTheReceiverIsGone) {
    auto [sender, receiver] = make_oneshot<int>();
    { auto dropped = std::move(receiver); }
    // Dropping the receiver closes the sender, so the send reports failure.
    EXPECT_TRUE(sender.is_closed());
    EXPECT_FALSE(sender.send(1));
}

// A table of waiters as the link keeps them: registering a key again drops the older sender.
TEST(AsyncOneshot, ReplacedWaiterSeesClosedAndTheNewOneGetsTheValue) {
    std::map<std::string, OneshotSender<int>> waiters;
    auto [first_sender, first] = make_oneshot<int>();
    // insert_or_assign destroys the first sender under the same key, which closes its receiver.
    waiters.insert_or_assign("observation|t1", std::move(first_sender));
    auto [second_sender, second] = make_oneshot<int>();
    waiters.insert_or_assign("observation|t1", std::move(second_sender));

    EXPECT_EQ(run_async(std::move(first).receive()), std::unexpected(Closed()));
    // extract moves the sender out of the map, so the entry is gone once the value is sent.
    auto node = waiters.extract("observation|t1");
    EXPECT_TRUE(node.mapped().send(7));
    EXPECT_EQ(run_async(std::move(second).receive()), 7);
}

// The value arrives from another thread, before or while the receiver waits.
TEST(AsyncOneshot, ValueFromAnotherThreadWakesTheReceiver) {
    // A hundred rounds vary whether the thread's send lands before the receiver waits or during
    // its wait.
    for (int round = 0; round < 100; ++round) {
        auto [sender, receiver] = make_oneshot<int>();
        std::thread producer(
            [sender = std::move(sender), round]() mutable { EXPECT_TRUE(sender.send(round)); });
        auto result = run_async(std::move(receiver).receive());
        producer.join();
        ASSERT_EQ(result, round);
    }
}

TEST(AsyncOneshot, SenderDroppedOnAnotherThreadWakesTheReceiver) {
    for (int round = 0; round < 100; ++round) {
        auto [sender, receiver] = make_oneshot<int>();
        std::thread dropper(
            [sender = std::move(sender)]() mutable { auto gone = std::move(sender); });
        auto result = run_async(std::move(receiver).receive());
        dropper.join();
        ASSERT_EQ(result, std::unexpected(Closed()));
    }
}

// Collects values until receive reports closure, which comes only after every sender is gone and
// the queue is empty.
asio::awaitable<std::vector<int>> drain(UnboundedReceiver<int> receiver) {
    std::vector<int> values;
    for (;;) {
        auto next = co_await receiver.receive();
        if (!next) break;
        values.push_back(*next);
    }
    co_return values;
}

TEST(AsyncUnbounded, DeliversInOrderThenClosedAfterTheLastSender) {
    auto [sender, receiver] = make_unbounded<int>();
    // The copy is a second sender on the same channel; the channel closes only when both are gone.
    auto copy = sender;
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(sender.send(i));
    { auto gone = std::move(sender); }
    EXPECT_TRUE(copy.send(5)) << "another sender keeps the channel open";
    { auto gone = std::move(copy); }
    // Every buffered value comes before Closed.
    EXPECT_EQ(run_async(drain(std::move(receiver))), (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(AsyncUnbounded, SendFailsOnceTheReceiverIsGone) {
    auto [sender, receiver] = make_unbounded<std::string>();
    EXPECT_TRUE(sender.send("queued"));
    { auto gone = std::move(receiver); }
    EXPECT_TRUE(sender.is_closed());
    EXPECT_FALSE(sender.send("late"));
}

TEST(AsyncUnbounded, ManyProducerThreadsKeepTheirOwnOrder) {
    constexpr int kProducers = 8;
    constexpr int kEach = 2000;
    auto [sender, receiver] = make_unbounded<int>();
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        // Each thread captures its own copy of the sender and sends values that encode the
        // producer as value / kEach and the position as value % kEach.
        producers.emplace_back([sender, p] {
            for (int i = 0; i < kEach; ++i)
                EXPECT_TRUE(sender.send(p * kEach + i));
        });
    }
    { auto gone = std::move(sender); }
    // Receiving starts while the producers still run; Closed comes once every thread's copy is
    // gone.
    const auto values = run_async(drain(std::move(receiver)));
    for (auto& producer : producers)
        producer.join();

    ASSERT_EQ(values.size(), static_cast<std::size_t>(kProducers * kEach));
    std::vector<int> next(kProducers, 0);
    // For example 4003 comes from producer 2 at position 3, so it must follow positions 0 to 2 of
    // that producer; values of different producers may interleave.
    for (int value : values) {
        const int producer = value / kEach;
        ASSERT_EQ(value % kEach, next[producer]) << "producer " << producer << " out of order";
        ++next[producer];
    }
}

// Producers wait on their own threads until the receiver has taken the queue down to the low
// bound, and learn that no room will come once the receiver is gone.
TEST(AsyncByteBounded, ProducersWaitForRoomUntilTheReceiverTakesTheQueueDown) {
    // Weighed by length: three texts of 10 are over the high bound of 25.
    auto [sender, receiver] = make_byte_bounded<std::string>(
        ByteBound{25, 15}, [](const std::string& text) { return text.size(); });
    // The third text still queues at 20 bytes, taking the total to 30; only the fourth, with the
    // queue over 25, is refused.
    for (int i = 0; i < 3; ++i) {
        std::string text(10, 'a');
        EXPECT_EQ(sender.try_send(text), TrySend::Queued);
    }
    EXPECT_EQ(sender.queued_bytes(), 30u);
    ASSERT_TRUE(sender.over_bound_since().has_value());
    std::string refused = "kept";
    EXPECT_EQ(sender.try_send(refused), TrySend::Full);
    EXPECT_EQ(refused, "kept") << "a refused value stays with the caller";

    // Each waiting thread owns a sender copy; its outcome stays -1 while it waits, then becomes 1
    // for room or 0 when no room will come.
    auto wait_on_thread = [](ByteBoundedSender<std::string> producer, std::atomic<int>& outcome) {
        return std::thread([producer = std::move(producer), &outcome] {
            outcome = run_async(producer.wait_for_room()) ? 1 : 0;
        });
    };
    std::atomic<int> first{-1};
    std::atomic<int> second{-1};
    auto a = wait_on_thread(sender, first);
    auto b = wait_on_thread(sender, second);
    // After 50 ms with 30 bytes queued, the first waiter has not finished.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(first, -1);
    ASSERT_TRUE(run_async(receiver.receive()));
    EXPECT_FALSE(sender.over_bound_since().has_value()) << "20 is within the high bound";
    // The second receive leaves 10 bytes, under the low bound of 15, and both waiters finish with
    // room.
    ASSERT_TRUE(run_async(receiver.receive()));
    a.join();
    b.join();
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
    EXPECT_TRUE(run_async(sender.wait_for_room())) << "room already: no wait";

    // Back to 30 bytes, over the high bound again, so a new waiter blocks.
    for (int i = 0; i < 2; ++i) {
        std::string text(10, 'b');
        EXPECT_EQ(sender.try_send(text), TrySend::Queued);
    }
    std::atomic<int> never{-1};
    auto c = wait_on_thread(sender, never);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(never, -1);
    { auto gone = std::move(receiver); }
    // Dropping the receiver wakes the waiter with no room; after that, waits return at once with
    // false and try_send reports Closed.
    c.join();
    EXPECT_EQ(never, 0);
    EXPECT_FALSE(run_async(sender.wait_for_room()));
    std::string late = "late";
    EXPECT_EQ(sender.try_send(late), TrySend::Closed);
}

// A value of a kind replaces the queued value of that kind in its place, whatever the bound;
// values of kind 0 and of other kinds stay.
TEST(AsyncByteBounded, TheLatestValueOfAKindReplacesTheQueuedOne) {
    // The high bound of 4 is below the 5 bytes of "first", so the queue is over the bound, yet
    // send_latest still queues.
    auto [sender, receiver] = make_byte_bounded<std::string>(
        ByteBound{4, 2}, [](const std::string& text) { return text.size(); });
    std::string first = "first";
    ASSERT_EQ(sender.try_send(first), TrySend::Queued);
    ASSERT_TRUE(sender.send_latest("roster-1", 1));
    ASSERT_TRUE(sender.send_latest("plan-1", 2));
    // "roster-22" replaces "roster-1" in its place ahead of "plan-1", so the count is 5 + 9 + 6,
    // with no bytes left for the replaced value.
    ASSERT_TRUE(sender.send_latest("roster-22", 1));
    EXPECT_EQ(sender.queued_bytes(), 5u + 9u + 6u);
    std::vector<std::string> got;
    for (int i = 0; i < 3; ++i) {
        auto value = run_async(receiver.receive());
        ASSERT_TRUE(value);
        got.push_back(*value);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"first", "roster-22", "plan-1"}));
    // Receiving takes every byte off the count.
    EXPECT_EQ(sender.queued_bytes(), 0u);
    ASSERT_TRUE(sender.send_latest("roster-3", 1)) << "nothing of the kind queued: appended";
    EXPECT_EQ(sender.queued_bytes(), 8u);
}

}  // namespace
}  // namespace yelt::async

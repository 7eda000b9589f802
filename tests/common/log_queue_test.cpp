/*
 * Tests the bounded log queue. try_push accepts lines until the capacity is reached, then refuses
 * the newest ones. take_all moves every queued message out in order and frees the room. push_stop
 * adds a stop marker: it fails with a Timeout text when the queue stays full and with a
 * Disconnected text after close.
 */
#include "common/log_queue.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>

namespace yelt::log {
namespace {

using namespace std::chrono_literals;

TEST(LogQueue, HoldsExactlyItsCapacityAndDropsTheNewest) {
    LogQueue queue;  // the program's capacity
    std::size_t accepted = 0;
    // One push more than the capacity, so exactly one push must be refused.
    for (std::size_t i = 0; i < kLogQueueCapacity + 1; ++i) {
        accepted += queue.try_push(std::to_string(i)) ? 1 : 0;
    }
    // 128,000 is kLogQueueCapacity written out, so a change to the constant makes this test fail.
    EXPECT_EQ(accepted, 128'000u);
    EXPECT_EQ(queue.size(), 128'000u);

    std::deque<LogQueue::Message> batch;
    queue.take_all(batch);
    ASSERT_EQ(batch.size(), 128'000u);
    EXPECT_EQ(batch.front().line, "0");
    // The last kept line is "127999", so the refused push was the newest ("128000"), not the
    // oldest.
    EXPECT_EQ(batch.back().line, "127999");
    EXPECT_TRUE(queue.try_push("room again"));
}

TEST(LogQueue, StopRequestNeedsRoomAndAnOpenQueue) {
    LogQueue queue(2);
    ASSERT_TRUE(queue.try_push("a"));
    ASSERT_TRUE(queue.try_push("b"));
    // With both slots of the two-slot queue taken, the stop marker waits the 10 ms for room and
    // then gives up.
    auto full = queue.push_stop(10ms);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error(), "Timeout(..)");

    std::deque<LogQueue::Message> batch;
    queue.take_all(batch);
    EXPECT_TRUE(queue.push_stop(10ms));
    batch.clear();
    queue.take_all(batch);
    ASSERT_EQ(batch.size(), 1u);
    EXPECT_TRUE(batch.front().stop);

    queue.close();
    EXPECT_FALSE(queue.try_push("late"));
    auto closed = queue.push_stop(10ms);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error(), "Disconnected(..)");
}

}  // namespace
}  // namespace yelt::log

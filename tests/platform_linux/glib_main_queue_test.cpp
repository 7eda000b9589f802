// The UI thread's job queue on a bare GLib main loop of its own (no GTK): order, waiting calls
// with their two failures, delayed jobs, and closing.

#include "platform/linux/glib_main_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace yelt::platform {
namespace {

using namespace std::chrono_literals;

// A thread that owns a main context and iterates it until the fixture ends.
class QueueTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::promise<std::shared_ptr<GlibMainQueue>> made;
        auto future = made.get_future();
        owner_ = std::thread([this, &made] {
            context_ = g_main_context_new();
            loop_ = g_main_loop_new(context_, FALSE);
            owner_id_ = std::this_thread::get_id();
            made.set_value(GlibMainQueue::create(context_));
            g_main_loop_run(loop_);
        });
        queue_ = future.get();
    }
    void TearDown() override {
        // Dropped jobs are destroyed on the owner thread: close there, then end the loop (not
        // through the queue, which may be closed already).
        on_owner([this] {
            queue_->close();
            g_main_loop_quit(loop_);
        });
        owner_.join();
        queue_.reset();
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }

    // Runs `fn` once on the owner thread, `delay` from now, bypassing the queue.
    void on_owner(std::function<void()> fn, guint delay_ms = 0) {
        GSource* source = g_timeout_source_new(delay_ms);
        g_source_set_callback(
            source,
            [](gpointer data) {
                (*static_cast<std::function<void()>*>(data))();
                return G_SOURCE_REMOVE;
            },
            new std::function<void()>(std::move(fn)),
            [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
        g_source_attach(source, context_);
        g_source_unref(source);
    }

    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::thread owner_;
    std::thread::id owner_id_;
    std::shared_ptr<GlibMainQueue> queue_;
};

TEST_F(QueueTest, JobsRunOnTheOwnerThreadInOrderAndAJobsOwnPostWaitsForTheQueue) {
    std::mutex mutex;
    std::vector<int> seen;
    std::atomic<bool> elsewhere{false};
    auto record = [&](int n) {
        if (std::this_thread::get_id() != owner_id_) elsewhere = true;
        std::scoped_lock lock(mutex);
        seen.push_back(n);
    };
    std::vector<std::thread> posters;
    for (int t = 0; t < 3; ++t)
        posters.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i)
                queue_->post([&record, n = t * 1000 + i] { record(n); });
        });
    for (auto& p : posters)
        p.join();
    // A job that posts, while another waits behind it: its job comes after that one.
    std::promise<void> go;
    auto gate = go.get_future().share();
    queue_->post([&, gate] {
        gate.wait();
        queue_->post([&] { record(-2); });
    });
    queue_->post([&] { record(-1); });
    go.set_value();
    ASSERT_EQ(queue_->call([] { return true; }, 10s), true);
    ASSERT_TRUE(queue_->call([] { return 0; }, 10s).has_value());

    std::scoped_lock lock(mutex);
    EXPECT_FALSE(elsewhere);
    ASSERT_EQ(seen.size(), 302u);
    for (int t = 0; t < 3; ++t) {  // each poster's jobs in its order
        int last = -1;
        for (int n : seen) {
            if (n < 0 || n / 1000 != t) continue;
            EXPECT_GT(n, last);
            last = n;
        }
    }
    EXPECT_EQ(std::vector<int>(seen.end() - 2, seen.end()), (std::vector<int>{-1, -2}));
}

TEST_F(QueueTest, ACallTellsABusyOwnerFromAClosedQueue) {
    EXPECT_EQ(queue_->call([this] { return std::this_thread::get_id() == owner_id_; }, 10s), true);

    // Busy: the call gives up, and its job still runs once the owner gets to it.
    std::promise<void> release;
    auto released = release.get_future().share();
    queue_->post([released] { released.wait(); });
    std::atomic<bool> ran{false};
    auto busy = queue_->call([&ran] { return ran = true; }, 100ms);
    ASSERT_FALSE(busy.has_value());
    EXPECT_EQ(busy.error(), CallFailure::TimedOut);
    release.set_value();
    EXPECT_EQ(queue_->call([] { return 1; }, 10s), 1);
    EXPECT_TRUE(ran);

    // Closed: queued jobs are destroyed unrun on the owner thread, waiting calls fail at once,
    // and so does every later one.
    std::promise<void> hold;
    auto held = hold.get_future().share();
    queue_->post([this, held] {
        held.wait();
        queue_->close();
    });
    struct Witness {
        std::thread::id* destroyed_on;
        ~Witness() {
            if (destroyed_on) *destroyed_on = std::this_thread::get_id();
        }
    };
    std::thread::id destroyed_on;
    bool dropped_ran = false;
    queue_->post([w = Witness{&destroyed_on}, &dropped_ran] { dropped_ran = true; });
    std::thread waiter([&] {
        auto closed = queue_->call([] { return 1; }, 10s);
        ASSERT_FALSE(closed.has_value());
        EXPECT_EQ(closed.error(), CallFailure::Closed);
    });
    // The waiter's job is dropped with the queue, or the queue is closed before it posts: either
    // way the call fails as closed, without waiting out its limit.
    hold.set_value();
    waiter.join();
    EXPECT_FALSE(dropped_ran);
    EXPECT_EQ(destroyed_on, owner_id_);
    auto after = queue_->call([] { return 1; }, 10s);
    ASSERT_FALSE(after.has_value());
    EXPECT_EQ(after.error(), CallFailure::Closed);
}

TEST_F(QueueTest, ADelayedJobWaitsItsTimeAndNeverRunsOnceClosed) {
    std::promise<std::chrono::steady_clock::time_point> ran_at;
    auto start = std::chrono::steady_clock::now();
    queue_->post_after(50ms, [&ran_at] { ran_at.set_value(std::chrono::steady_clock::now()); });
    auto future = ran_at.get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    EXPECT_GE(future.get() - start, 50ms);

    std::atomic<bool> late{false};
    queue_->post_after(30ms, [&late] { late = true; });
    ASSERT_TRUE(queue_
                    ->call(
                        [this] {
                            queue_->close();
                            return true;
                        },
                        10s)
                    .has_value());
    // The delayed job's time passes on the still running loop.
    std::promise<void> passed;
    on_owner([&passed] { passed.set_value(); }, 100);
    passed.get_future().wait();
    EXPECT_FALSE(late);
}

}  // namespace
}  // namespace yelt::platform

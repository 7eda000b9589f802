/*
 * Tests await_phone_reply_unless_cancelled and await_unless_cancelled. The first sends a request
 * frame to a connected phone and waits for that phone's reply of one kind. It ends early on
 * cancellation, timeout, a replaced waiter or a send failure. The second reports how a one-shot
 * wait ended as ReplyMiss reasons. A scripted phone coroutine on the same executor reads the sent
 * frame from the session queue. It then answers, forges replies, cancels, replaces the waiter or
 * stays silent. late_reply then checks that no waiter for the task is left.
 */
#include "brain/phone_request.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "common/spawn.hpp"
#include "common/unbounded_channel.hpp"
#include "link/inbound_dispatch.hpp"
#include "link/link_state.hpp"
#include "support/run_async.hpp"

namespace yelt::brain {
namespace {

using namespace std::chrono_literals;
using link::Dispatched;
using link::MsgKind;
using link::WireFrame;
using test_support::run_async;

constexpr auto kLong = 60s;  // never reached: the test's own deadline is shorter

// Matches the registered session's id and key. The impostor frames below differ in just one of the
// two.
const link::DeviceIdentity kPhone{"phone-1", "K1"};

// What the scripted phone does with the request it receives.
enum class PhoneDoes { Answer, AnswerFromImpostorFirst, CancelTask, ReplaceWaiter, StaySilent };

// Swaps sender and receiver and keeps the task id, so the reply matches the waiter for that kind,
// task and phone.
WireFrame reply_to(const WireFrame& request, MsgKind kind, json::Value payload) {
    return link::new_wire_frame(request.to, request.from, kind, request.task_id,
                                std::move(payload));
}

asio::awaitable<void> run_phone(std::shared_ptr<link::LinkState> link,
                                std::shared_ptr<link::SessionReceiver> queue,
                                std::shared_ptr<std::string> seen, async::CancelToken task,
                                PhoneDoes does) {
    // The phone first waits for the frame the code under test writes to the session queue. An
    // ended queue or an unreadable frame ends the script without any answer.
    auto text = co_await queue->receive();
    if (!text) co_return;
    *seen = *text;
    auto request = link::read_wire_frame(*text);
    if (!request) co_return;
    switch (does) {
        case PhoneDoes::AnswerFromImpostorFirst: {
            auto forged = reply_to(*request, MsgKind::Observation, json::Value("forged"));
            (void)link::dispatch_inbound_frame(*link, {"phone-1", "OTHER"}, forged);
            (void)link::dispatch_inbound_frame(*link, {"phone-2", "K1"}, forged);
            [[fallthrough]];
        }
        case PhoneDoes::Answer: {
            auto reply = reply_to(*request, MsgKind::Observation, json::Value("screen"));
            (void)link::dispatch_inbound_frame(*link, kPhone, reply);
            break;
        }
        case PhoneDoes::CancelTask:
            // Cancels the token the request is waiting under, while it waits.
            task.cancel();
            break;
        case PhoneDoes::ReplaceWaiter: {
            // A second waiter for the same kind, task and phone replaces the request's waiter. The
            // request then ends with the link-closed error.
            auto newer = link->register_waiter(MsgKind::Observation, *request->task_id, "phone-1");
            break;
        }
        case PhoneDoes::StaySilent:
            break;
    }
}

asio::awaitable<std::expected<WireFrame, std::string>> ask_async(
    std::shared_ptr<link::LinkState> link, std::shared_ptr<link::SessionReceiver> queue,
    std::shared_ptr<std::string> seen, WireFrame frame, async::CancelToken task, PhoneDoes does,
    std::chrono::steady_clock::duration limit) {
    auto executor = co_await asio::this_coro::executor;
    auto phone = run_phone(link, queue, seen, task, does);
    // The phone is spawned before the request is awaited, so it is already waiting on the queue.
    // Both share one executor, with no threads involved.
    async::spawn(executor, "scripted phone", std::move(phone));
    auto request = await_phone_reply_unless_cancelled(link, "phone-1", std::move(frame),
                                                      MsgKind::Observation, limit, task);
    auto outcome = co_await std::move(request);
    co_return outcome;
}

class PhoneRequestTest : public ::testing::Test {
  protected:
    PhoneRequestTest() {
        auto [router, inbox] = async::make_unbounded<link::RouterMessage>();
        // The router's receiving end is kept as a member for the fixture's lifetime.
        router_inbox = std::make_unique<link::RouterReceiver>(std::move(inbox));
        link = std::make_shared<link::LinkState>(nullptr, nullptr, std::move(router),
                                                 [] { return std::string("pc"); });
        auto [sender, receiver] = link::make_session_queue();
        queue = std::make_shared<link::SessionReceiver>(std::move(receiver));
        // Registers phone-1 with key K1, the same pair as kPhone, so genuine replies pass the
        // identity check.
        link->register_session({"phone-1", "Phone", "K1", std::move(sender), 1});
    }

    WireFrame request() const {
        return link::new_wire_frame("pc", "phone-1", MsgKind::ObservationRequest,
                                    std::string("task-1"), json::Value(json::Object{}));
    }

    // Runs the request with the scripted phone answering in the same context.
    std::expected<WireFrame, std::string> ask(PhoneDoes does,
                                              std::chrono::steady_clock::duration limit = kLong) {
        return run_async(ask_async(link, queue, seen, request(), task, does, limit));
    }

    // Whether a late observation reply for the task still finds a waiter.
    Dispatched late_reply() {
        // A reply of the awaited kind for task-1. Unexpected means no waiter for it remains.
        auto frame = link::new_wire_frame("phone-1", "pc", MsgKind::Observation,
                                          std::string("task-1"), json::Value());
        return link::dispatch_inbound_frame(*link, kPhone, frame);
    }

    std::unique_ptr<link::RouterReceiver> router_inbox;
    std::shared_ptr<link::LinkState> link;
    std::shared_ptr<link::SessionReceiver> queue;
    std::shared_ptr<std::string> seen = std::make_shared<std::string>();
    async::CancelToken task;
};

TEST_F(PhoneRequestTest, SendsTheFrameAndReturnsTheReplyFromThatPhoneOnly) {
    for (PhoneDoes does : {PhoneDoes::Answer, PhoneDoes::AnswerFromImpostorFirst}) {
        auto reply = ask(does);
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_EQ(reply->type, MsgKind::Observation);
        EXPECT_EQ(reply->payload, json::Value("screen"));
        EXPECT_EQ(reply->task_id, "task-1");
        auto sent = link::read_wire_frame(*seen);
        ASSERT_TRUE(sent) << *seen;
        EXPECT_EQ(sent->type, MsgKind::ObservationRequest);
        // A successful wait also removes its waiter.
        EXPECT_EQ(late_reply(), Dispatched::Unexpected);
    }
}

TEST_F(PhoneRequestTest, EndsAtOnceWhenTheTaskIsCancelled) {
    auto outcome = ask(PhoneDoes::CancelTask);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "aborted: cancelled by user");
    EXPECT_EQ(late_reply(), Dispatched::Unexpected);  // nobody waits any more

    // Already cancelled: nothing is sent.
    auto again = run_async(await_phone_reply_unless_cancelled(link, "phone-1", request(),
                                                              MsgKind::Observation, kLong, task));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "aborted: cancelled by user");
    ASSERT_TRUE(link->send_to_device("phone-1", request()));
    auto next = run_async(queue->receive());
    ASSERT_TRUE(next);
    EXPECT_NE(*next, *seen);  // the marker, not a second request
}

TEST_F(PhoneRequestTest, SilentPhoneTimesOutAndTheWaiterIsGone) {
    // A 20 ms limit with no answer ends in the timeout error naming the phone.
    auto outcome = ask(PhoneDoes::StaySilent, 20ms);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "timed out waiting for observation from phone-1");
    EXPECT_EQ(late_reply(), Dispatched::Unexpected);
}

TEST_F(PhoneRequestTest, ReplacedWaiterEndsAsLinkClosed) {
    auto outcome = ask(PhoneDoes::ReplaceWaiter);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "link closed while waiting for reply");
}

TEST_F(PhoneRequestTest, SendFailuresAreReturnedAndLeaveNoWaiter) {
    auto missing = run_async(await_phone_reply_unless_cancelled(link, "phone-9", request(),
                                                                MsgKind::Observation, kLong, task));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "device phone-9 is not connected");

    // Dropping the only receiver ends the session queue, so the send fails.
    queue.reset();  // the session's writer has ended
    auto closed = run_async(await_phone_reply_unless_cancelled(link, "phone-1", request(),
                                                               MsgKind::Observation, kLong, task));
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error(), "peer connection closed");
    EXPECT_EQ(late_reply(), Dispatched::Unexpected);
}

TEST(AwaitUnlessCancelled, ReportsHowTheWaitEnded) {
    auto make = [] { return async::make_oneshot<WireFrame>(); };
    {
        auto [sender, receiver] = make();
        WireFrame frame = link::new_wire_frame("a", "b", MsgKind::ActionResult, std::nullopt, 1);
        ASSERT_TRUE(sender.send(frame));
        // A value sent before the wait is returned as is.
        EXPECT_EQ(run_async(await_unless_cancelled({}, std::move(receiver), kLong)), frame);
    }
    {
        auto [sender, receiver] = make();
        { auto dropped = std::move(sender); }
        EXPECT_EQ(run_async(await_unless_cancelled({}, std::move(receiver), kLong)),
                  std::unexpected(ReplyMiss::Closed));
    }
    {
        auto [sender, receiver] = make();
        EXPECT_EQ(run_async(await_unless_cancelled({}, std::move(receiver), 10ms)),
                  std::unexpected(ReplyMiss::TimedOut));
    }
    {
        auto [sender, receiver] = make();
        async::CancelToken cancelled;
        cancelled.cancel();
        EXPECT_EQ(run_async(await_unless_cancelled(cancelled, std::move(receiver), kLong)),
                  std::unexpected(ReplyMiss::Cancelled));
        // Waiting under an already cancelled token ends the wait and drops the receiver, so a
        // later send fails.
        EXPECT_FALSE(sender.send(link::WireFrame{}));  // the receiver is gone
    }
}

}  // namespace
}  // namespace yelt::brain

/*
 * Drives dispatch_inbound_frame directly against the fixture's LinkState and checks the Dispatched
 * outcome it reports for each kind of frame, plus where the frame lands: a waiter's oneshot,
 * router_inbox, a transfer stream, the session queue, the page's events or the WARN log. The
 * sender is the DeviceIdentity passed beside the frame. Sessions for phone-a (key KA) and phone-b
 * (key KB) are registered before each test, so waiters, streams and pongs for phone-a have a live
 * session to match.
 */
#include "link/inbound_dispatch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>

#include "link/link_fixture.hpp"
#include "link/link_state.hpp"
#include "link/session_lines.hpp"

namespace yelt::link {
namespace {

using test::LinkFixture;

// The payload defaults to an empty JSON object; kinds that correlate by transfer id need one
// passed explicitly.
WireFrame inbound(MsgKind kind, std::optional<std::string> task_id,
                  json::Value payload = json::Value(json::Object{})) {
    // "from" and "to" say nothing about the sender: the session decides.
    return new_wire_frame("claimed-sender", "someone-else", kind, std::move(task_id),
                          std::move(payload));
}

// Matches the session that connect("phone-a", "KA") registers, so it passes the id and key checks
// made against that session.
const DeviceIdentity kPhoneA{"phone-a", "KA"};

class InboundDispatchTest : public LinkFixture {
  protected:
    // The receivers are kept as members: the ping test reads its pong from queue_a.
    InboundDispatchTest() : queue_a(connect("phone-a", "KA")), queue_b(connect("phone-b", "KB")) {}
    SessionReceiver queue_a;
    SessionReceiver queue_b;
};

TEST_F(InboundDispatchTest, ReplyReachesItsWaiterOnceThenIsUnexpected) {
    auto waiter = link->register_waiter(MsgKind::ActionResult, "t1", "phone-a");
    WireFrame reply = inbound(MsgKind::ActionResult, "t1");
    // This delivery uses the waiter up, so the identical reply sent again right after finds no
    // waiter and is Unexpected.
    EXPECT_EQ(dispatch_inbound_frame(*link, kPhoneA, reply), Dispatched::Waiter);
    EXPECT_EQ(take(std::move(waiter)), reply);
    EXPECT_EQ(dispatch_inbound_frame(*link, kPhoneA, reply), Dispatched::Unexpected);

    // A frame without task id correlates by its own id.
    WireFrame untasked = inbound(MsgKind::Observation, std::nullopt);
    auto by_id = link->register_waiter(MsgKind::Observation, untasked.id, "phone-a");
    EXPECT_EQ(dispatch_inbound_frame(*link, kPhoneA, untasked), Dispatched::Waiter);
    EXPECT_EQ(take(std::move(by_id)), untasked);
}

TEST_F(InboundDispatchTest, WaiterIgnoresFramesFromAnyOtherDevice) {
    auto waiter = link->register_waiter(MsgKind::ConfirmResponse, "t1", "phone-a");
    WireFrame forged =
        inbound(MsgKind::ConfirmResponse, "t1", json::Value(json::Object{{"ok", true}}));
    // Each identity differs from the registered session in id, key or both; the waiter needs both
    // to equal phone-a's session, so none reaches it and the waiter stays registered for the
    // genuine frame below.
    for (const DeviceIdentity& other :
         {DeviceIdentity{"phone-b", "KB"}, DeviceIdentity{"phone-a", "KB"},  // same id, other key
          DeviceIdentity{"phone-b", "KA"}}) {
        EXPECT_EQ(dispatch_inbound_frame(*link, other, forged), Dispatched::Unexpected)
            << other.device_id << " " << other.pubkey_b64;
    }
    WireFrame genuine =
        inbound(MsgKind::ConfirmResponse, "t1", json::Value(json::Object{{"ok", false}}));
    EXPECT_EQ(dispatch_inbound_frame(*link, kPhoneA, genuine), Dispatched::Waiter);
    EXPECT_EQ(take(std::move(waiter)), genuine);

    // Registered while the device was away: nobody can answer it.
    auto orphan = link->register_waiter(MsgKind::Observation, "t1", "phone-z");
    auto queue_z = connect("phone-z", "KZ");
    EXPECT_EQ(dispatch_inbound_frame(*link, {"phone-z", "KZ"}, inbound(MsgKind::Observation, "t1")),
              Dispatched::Unexpected);
}

TEST_F(InboundDispatchTest, RouterGetsRequestsCancelsAndOffersFromTheSessionsDevice) {
    WireFrame request = inbound(MsgKind::TaskRequest, std::nullopt);
    WireFrame cancel = inbound(MsgKind::TaskCancel, "t7");
    WireFrame offer = inbound(MsgKind::FileOffer, std::nullopt,
                              json::Value(json::Object{{"transfer_id", "tr-1"}}));
    // Each frame is routed with the session's device id, phone-a, not the frame's claimed-sender,
    // and the routed frame equals the one dispatched.
    for (const WireFrame& frame : {request, cancel, offer}) {
        EXPECT_EQ(dispatch_inbound_frame(*link, kPhoneA, frame), Dispatched::Router);
        auto routed = test_support::run_async(router_inbox->receive());
        ASSERT_TRUE(routed);
        EXPECT_EQ(routed->device_id, "phone-a");
        EXPECT_EQ(routed->frame, frame);
    }

    // A waiter under the frame's kind and correlation comes first.
    WireFrame awaited = inbound(MsgKind::TaskRequest, "t8");
    auto waiter = link->register_waiter(MsgKind::TaskRequest, "t8", "phone-a");
    EXPECT_EQ(dispatch_inbound_frame(*link, kPhoneA, awaited), Dispatched::Waiter);
    EXPECT_EQ(take(std::move(waiter)), awaited);

    // A router that has ended drops the frame without a word.
    router_inbox.reset();
    // The outcome still reads Router: it names the route taken, whether or not anything receives.
    EXPECT_EQ(dispatch_inbound_frame(*link, kPhoneA, request), Dispatched::Router);
}

// A phone decides how many of the frames it sends fail in the work they start (a flood of file
// offers, each refused): that work logs within the budget of the session the frame came through.
TEST_F(InboundDispatchTest, WorkAFrameStartsLogsWithinItsSessionsBudget) {
    // Only supplies an executor for SessionLines; it is never run here.
    asio::io_context io;
    // A budget of 3 lines for phone-a.
    auto lines = std::make_shared<SessionLines>(io.get_executor(), "phone-a", 3);
    const WireFrame offer = inbound(MsgKind::FileOffer, std::nullopt,
                                    json::Value(json::Object{{"transfer_id", "tr-1"}}));
    EXPECT_EQ(dispatch_inbound_frame(*link, kPhoneA, offer, nullptr, lines.get()),
              Dispatched::Router);
    auto routed = test_support::run_async(router_inbox->receive());
    ASSERT_TRUE(routed);
    // The routed message holds the very same SessionLines object, so its three takes use up the
    // budget and the session's own next take fails.
    EXPECT_EQ(routed->lines, lines);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(routed->lines->take()) << i;
    EXPECT_FALSE(lines->take()) << "the session's own lines share the budget";
}

TEST_F(InboundDispatchTest, TransferPiecesGoToTheirStreamFromTheirDeviceOnly) {
    const json::Value piece(json::Object{{"transfer_id", "tr-1"}, {"seq", 0}});
    auto stream = link->insert_transfer_stream("tr-1", "phone-a");

    WireFrame chunk = inbound(MsgKind::FileChunk, "t1", piece);
    // The stream was inserted for tr-1 under phone-a, so the same chunk from phone-b is refused
    // although its transfer id matches.
    EXPECT_EQ(dispatch_inbound_frame(*link, {"phone-b", "KB"}, chunk), Dispatched::Unexpected);
    EXPECT_EQ(dispatch_inbound_frame(*link, kPhoneA, chunk), Dispatched::TransferStream);
    // FileComplete carries no task id; it reaches the stream through the payload's transfer_id.
    WireFrame complete = inbound(MsgKind::FileComplete, std::nullopt, piece);
    EXPECT_EQ(dispatch_inbound_frame(*link, kPhoneA, complete), Dispatched::TransferStream);
    EXPECT_EQ(take(stream), chunk);  // the other device's chunk never arrived
    EXPECT_EQ(take(stream), complete);

    // The phone's acceptance of the PC's offer is awaited under the transfer id.
    auto accepted = link->register_waiter(MsgKind::FileAccept, "tr-2", "phone-a");
    // The task id t1 plays no part: the waiter registered under tr-2 is found through the
    // payload's transfer_id.
    WireFrame accept =
        inbound(MsgKind::FileAccept, "t1", json::Value(json::Object{{"transfer_id", "tr-2"}}));
    EXPECT_EQ(dispatch_inbound_frame(*link, kPhoneA, accept), Dispatched::Waiter);
    EXPECT_EQ(take(std::move(accepted)), accept);

    // Removing the stream closes it: its receiver then reports Closed, and the same chunk no
    // longer has a stream to go to.
    link->remove_transfer_stream("tr-1", "phone-a");
    EXPECT_EQ(take(stream), std::unexpected(async::Closed()));
    EXPECT_EQ(dispatch_inbound_frame(*link, kPhoneA, chunk), Dispatched::Unexpected);
    link->remove_transfer_stream("tr-1", "phone-a");  // gone already: nothing happens

    // A chunk without a stream but with a waiter under its transfer id goes to the waiter.
    auto chunk_waiter = link->register_waiter(MsgKind::FileChunk, "tr-1", "phone-a");
    EXPECT_EQ(dispatch_inbound_frame(*link, kPhoneA, chunk), Dispatched::Waiter);
}

TEST_F(InboundDispatchTest, PingIsAnsweredOnTheSendersCurrentSession) {
    EXPECT_EQ(dispatch_inbound_frame(*link, kPhoneA, inbound(MsgKind::Ping, "t1")),
              Dispatched::PingAnswered);
    auto text = take(queue_a);
    ASSERT_TRUE(text);
    auto pong = read_wire_frame(*text);
    ASSERT_TRUE(pong) << pong.error();
    EXPECT_EQ(pong->type, MsgKind::Ping);
    EXPECT_EQ(pong->from, test::kOwnId);
    EXPECT_EQ(pong->to, "phone-a");
    EXPECT_EQ(pong->task_id, std::nullopt);
    EXPECT_EQ(pong->payload, json::Value(json::Object{}));
    // Checks the raw text as well: a nullopt task id is written as an explicit null, followed by
    // an empty payload object at the frame's end.
    EXPECT_NE(text->find(R"("task_id":null,"payload":{}})"), std::string::npos) << *text;

    // A device whose session is gone gets no answer, and nothing fails.
    EXPECT_EQ(dispatch_inbound_frame(*link, {"phone-gone", "KG"}, inbound(MsgKind::Ping, "t1")),
              Dispatched::PingAnswered);
}

TEST_F(InboundDispatchTest, ErrorFrameReachesThePageWithItsPayload) {
    EXPECT_EQ(dispatch_inbound_frame(
                  *link, kPhoneA,
                  inbound(MsgKind::Error, std::nullopt, json::Value(json::Object{{"code", "x"}}))),
              Dispatched::ErrorShown);
    // A null json::Value reaches the page as the text null, as the second event shows.
    EXPECT_EQ(dispatch_inbound_frame(*link, kPhoneA, inbound(MsgKind::Error, "t1", json::Value())),
              Dispatched::ErrorShown);
    // Events are recorded in dispatch order, one per error frame.
    auto events = page->events();
    ASSERT_EQ(events.size(), 2U);
    EXPECT_EQ(events[0].name, "link://error");
    EXPECT_EQ(events[0].payload, R"({"code":"x"})");
    EXPECT_EQ(events[1].name, "link://error");
    EXPECT_EQ(events[1].payload, "null");
}

TEST_F(InboundDispatchTest, KindsWithoutARouteAreUnexpected) {
    // FileChunk appears here with task id t1 and an empty payload: with no transfer_id there is
    // neither a stream nor a waiter to match, so it is Unexpected like the kinds that have no
    // route.
    for (MsgKind kind : {MsgKind::TaskStep, MsgKind::Action, MsgKind::ScheduleCreate,
                         MsgKind::DevicesRoster, MsgKind::PairAuth, MsgKind::FileChunk}) {
        EXPECT_EQ(dispatch_inbound_frame(*link, kPhoneA, inbound(kind, "t1")),
                  Dispatched::Unexpected)
            << kind_name(kind);
    }
}

// The warnings name the kind, the session's device and the error payload.
TEST(InboundDispatchLog, WarnsAboutUnexpectedFramesAndErrorFrames) {
    // A step with the wrong outcome returns its own code, 3 or 4, which warnings_of hands back as
    // the error instead of the log text.
    auto logged = test::warnings_of([](LinkState& link) {
        WireFrame chunk = new_wire_frame("x", "y", MsgKind::FileChunk, std::nullopt,
                                         json::Value(json::Object{{"transfer_id", "tr"}}));
        if (dispatch_inbound_frame(link, kPhoneA, chunk) != Dispatched::Unexpected) return 3;
        WireFrame error = new_wire_frame("x", "y", MsgKind::Error, std::nullopt,
                                         json::Value(json::Object{{"code", "x"}}));
        if (dispatch_inbound_frame(link, kPhoneA, error) != Dispatched::ErrorShown) return 4;
        return 0;
    });
    ASSERT_TRUE(logged) << logged.error();
    const std::string& all = *logged;
    // The chunk has no stream or waiter, and the warning names phone-a, the session's device, not
    // the frame's from value x.
    EXPECT_NE(all.find(" WARN yelt_desktop::link::server: link: unexpected file.chunk from phone-a "
                       "(no pending waiter)\n"),
              std::string::npos)
        << all;
    EXPECT_NE(all.find(" WARN yelt_desktop::link::server: link: error envelope from phone-a: "
                       "{\"code\":\"x\"}\n"),
              std::string::npos)
        << all;
}

}  // namespace
}  // namespace yelt::link

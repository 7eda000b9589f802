// Tasks against phones on a real link server over loopback: a connection that has not proven its
// key is given no work and routing does not count it, and a request that waits for a phone ends
// with the session it went through.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <expected>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brain/agent_loop.hpp"
#include "brain/phone_request.hpp"
#include "brain/task_harness.hpp"
#include "brain/task_routing.hpp"
#include "common/cleanup.hpp"
#include "common/json_writer.hpp"
#include "link/raw_peer.hpp"

namespace yelt::brain::test {
namespace {

using link::MsgKind;
using test_support::FakePhone;
using test_support::PhoneKeyPair;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kPhoneId = "phone-1";
// The start of the routing question's system text, as it stands in a request's JSON body.
constexpr std::string_view kRoutingMarker = kRoutingPrompt.substr(0, 40);

std::string act(std::string_view action) {
    return fmt::format(R"({{"thought":"t","action":{}}})", action);
}
std::string done_reply(std::string_view summary) {
    return act(fmt::format(R"({{"kind":"done","success":true,"summary":"{}"}})", summary));
}

std::string str(const json::Value& v, std::string_view key) {
    const auto* found = v.find(key);
    return found && found->as_string() ? *found->as_string() : std::string("<none>");
}

// A frame of the phone to this PC, as its JSON text.
std::string phone_frame(MsgKind kind, std::optional<std::string> task_id, json::Value payload) {
    return link::wire_frame_to_json(
        link::new_wire_frame(kPhoneId, kOwnId, kind, std::move(task_id), std::move(payload)));
}

// The next frame from the PC of one of `kinds`; the frames before it (device lists, task steps)
// are read past. The read's failure otherwise.
std::expected<link::WireFrame, std::string> next_of(FakePhone& phone,
                                                    std::initializer_list<MsgKind> kinds) {
    for (;;) {
        auto text = phone.read_frame();
        if (!text) return std::unexpected(text.error());
        auto frame = link::read_wire_frame(*text);
        if (!frame) return std::unexpected("not a frame: " + *text);
        if (std::find(kinds.begin(), kinds.end(), frame->type) != kinds.end())
            return std::move(*frame);
    }
}

// A phone's first frame proves its key: it sends a ping and reads until the answer.
bool prove(FakePhone& phone) {
    if (!phone.send_frame(phone_frame(MsgKind::Ping, std::nullopt, json::Object{}))) return false;
    return next_of(phone, {MsgKind::Ping}).has_value();
}

// Serves the link and brings the paired phone in through its handshake and first frame.
std::unique_ptr<FakePhone> serve_proven_phone(TaskHarness& h, const PhoneKeyPair& keys) {
    h.serve_link();
    h.pair(keys, std::string(kPhoneId));
    auto phone = h.connect_phone(keys, std::string(kPhoneId));
    EXPECT_TRUE(prove(*phone));
    return phone;
}

// The task went on without the file it tried to share: the model's last request of
// `requests` told it the share's `error`.
void expect_done_without_the_file(TaskHarness& h, const std::string& task_id, std::size_t requests,
                                  const std::string& error) {
    auto done = h.wait_done(task_id);
    EXPECT_EQ(str(done, "summary"), "tried to share");
    EXPECT_EQ(json::to_string(*done.find("artifacts")), "[]");
    ASSERT_EQ(h.model.request_count(), requests);
    EXPECT_NE(h.model.requests()[requests - 1].body.find("[artifact failed: " + error + "]"),
              std::string::npos);
}

// Whether the link has a session (proven or not) under the phone's id.
bool has_session(const link::LinkState& link) {
    return link::test::has_session(link, kPhoneId);
}

// Whether the task's "task://done" has been emitted.
bool done_emitted(TaskHarness& h, const std::string& task_id) {
    for (const auto& e : h.events("task://done"))
        if (str(e.value, "task_id") == task_id) return true;
    return false;
}

// The phone is away and a peer that replayed its HELLO holds a session under its key and id: it
// was welcomed, but it can seal nothing, so it stays silent and unproven.
class TaskWithSilentPeer : public ::testing::Test {
  protected:
    void SetUp() override {
        h.serve_link();
        h.pair(keys, std::string(kPhoneId));
        peer = h.connect_impostor(keys, std::string(kPhoneId));
        ASSERT_TRUE(link::test::eventually([&] { return has_session(*h.link); }));
        ASSERT_FALSE(h.link->connected_device(kPhoneId));
    }

    TaskHarness h;
    PhoneKeyPair keys = PhoneKeyPair::generate();
    std::unique_ptr<FakePhone> peer;
};

// Whoever asks, a task for the phone ends at once with the text that says it is not connected,
// instead of sending its requests to the peer and waiting out their time limits.
TEST_F(TaskWithSilentPeer, ATaskForThePhoneEndsAtOnceAsNotConnected) {
    struct Case {
        const char* what;
        std::string target;
        std::optional<std::string> origin;
        std::string_view summary;
    };
    const Case cases[] = {
        {"any phone, from the page", "phone", std::nullopt, kNoPhoneConnected},
        {"the phone's id, from the page", std::string(kPhoneId), std::nullopt, kDeviceNotConnected},
        {"started by the phone, for a phone", "phone", std::string(kPhoneId), kNoPhoneConnected},
        {"started by the phone, for its id", std::string(kPhoneId), std::string(kPhoneId),
         kDeviceNotConnected},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto started = Clock::now();
        auto id = h.begin(TaskRequest{"open the camera", c.target, std::nullopt, false, c.origin});
        ASSERT_TRUE(id) << id.error();
        EXPECT_EQ(str(h.wait_done(*id), "summary"), c.summary);
        EXPECT_LT(Clock::now() - started, 2s);
    }
    EXPECT_EQ(h.model.request_count(), 0u);
    EXPECT_TRUE(has_session(*h.link));  // the peer was there throughout
}

// An "auto" task runs on this PC without asking the model where: the peer is no phone that could
// take it. Once the phone itself proves its key, the question is asked.
TEST_F(TaskWithSilentPeer, AnAutoTaskRunsOnThisPcWithoutAskingWhere) {
    h.script({done_reply("done here")});
    auto id = h.start("tidy the downloads", "auto");
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(str(h.wait_done(*id), "summary"), "done here");
    EXPECT_EQ(h.history_entries().front().target, "desktop");
    ASSERT_EQ(h.model.request_count(), 1u);  // the step, no routing question
    EXPECT_EQ(h.model.requests()[0].body.find(kRoutingMarker), std::string::npos);
    EXPECT_NE(h.model.requests()[0].body.find("tidy the downloads"), std::string::npos);

    auto phone = h.connect_phone(keys, std::string(kPhoneId));
    ASSERT_TRUE(prove(*phone));
    ASSERT_TRUE(h.link->connected_device(kPhoneId));
    h.script({"desktop", done_reply("asked first")});
    auto asked = h.start("tidy the downloads", "auto");
    ASSERT_TRUE(asked) << asked.error();
    EXPECT_EQ(str(h.wait_done(*asked), "summary"), "asked first");
    ASSERT_EQ(h.model.request_count(), 3u);
    EXPECT_NE(h.model.requests()[1].body.find(kRoutingMarker), std::string::npos);
}

// A desktop task started by the phone shares a file with it after the phone dropped and a peer
// took its key: the share ends at once as not connected (no offer waits for the peer's accept),
// and the task goes on without the file.
TEST(TaskLinkSession, AShareForAPhoneThatDroppedEndsAtOnceWhileAPeerHoldsItsKey) {
    auto opener = std::make_shared<HangingOpener>();
    TaskHarness h(desktop_with_opener(opener));
    Cleanup release([&] { opener->release(); });
    const PhoneKeyPair keys = PhoneKeyPair::generate();
    auto phone = serve_proven_phone(h, keys);

    const auto shared = h.dir() / "report.txt";
    std::ofstream(shared) << "quarterly figures";
    h.script({act(R"({"kind":"open_app","query":"files"})"),
              act(fmt::format(R"({{"kind":"share_file","path":"{}"}})", shared.string())),
              done_reply("tried to share")});
    auto id = h.begin(
        TaskRequest{"send me the report", "desktop", std::nullopt, true, std::string(kPhoneId)});
    ASSERT_TRUE(id) << id.error();
    ASSERT_TRUE(opener->wait_entered());

    // While the first step runs, the phone goes and a peer replays its HELLO.
    ASSERT_TRUE(phone->send_close());
    EXPECT_NE(phone->wait_closed(), "timeout");
    ASSERT_TRUE(link::test::eventually([&] { return !has_session(*h.link); }));
    auto peer = h.connect_impostor(keys, std::string(kPhoneId));
    ASSERT_TRUE(link::test::eventually([&] { return has_session(*h.link); }));
    ASSERT_FALSE(h.link->connected_device(kPhoneId));

    const auto released = Clock::now();
    release.cancel();
    opener->release();
    ASSERT_TRUE(test_support::FakeModelServer::wait_until([&] { return done_emitted(h, *id); }));
    EXPECT_LT(Clock::now() - released, 2s);
    expect_done_without_the_file(h, *id, 3, link::not_connected_error(kPhoneId));
}

// An honest phone that reconnects while a request of a task waits for its answer: the request
// went through the old session, which the reconnect's proof replaces, so the wait ends then with
// the link's end instead of waiting out its limit, and the task fails with it. The request is
// never sent again on the new session: the phone may have acted on it.
struct HeldRequest {
    const char* what;
    std::string target;
    std::vector<std::string> replies;  // the model's
    MsgKind held;                      // the request left unanswered
    int actions_answered;              // before the request is left waiting
    json::Value follow_up;             // the observation sent after each of them
    std::string_view summary;
};

// One case in a function of its own, so that a failed assertion ends this case only.
void reconnect_while_held(const HeldRequest& c) {
    TaskHarness h;
    const PhoneKeyPair keys = PhoneKeyPair::generate();
    auto old = serve_proven_phone(h, keys);
    h.script(c.replies);
    auto id = h.begin(TaskRequest{"do it", c.target, std::nullopt, false, std::string(kPhoneId)});
    ASSERT_TRUE(id) << id.error();

    // The phone answers the actions that come before the request it leaves waiting.
    std::optional<link::WireFrame> held;
    for (int answered = 0; !held; ++answered) {
        auto frame = next_of(*old, {MsgKind::Action, c.held});
        ASSERT_TRUE(frame) << frame.error();
        if (frame->type == c.held && answered == c.actions_answered) {
            held = std::move(*frame);
            break;
        }
        ASSERT_EQ(frame->type, MsgKind::Action);
        ASSERT_TRUE(
            old->send_frame(phone_frame(MsgKind::ActionResult, *id, json::Object{{"ok", true}})));
        ASSERT_TRUE(old->send_frame(phone_frame(MsgKind::Observation, *id, c.follow_up)));
    }
    ASSERT_TRUE(held);
    EXPECT_EQ(held->task_id, *id);
    ASSERT_FALSE(done_emitted(h, *id));

    auto again = h.connect_phone(keys, std::string(kPhoneId));
    const auto proof = Clock::now();
    ASSERT_TRUE(prove(*again));
    ASSERT_TRUE(test_support::FakeModelServer::wait_until([&] { return done_emitted(h, *id); }));
    EXPECT_LT(Clock::now() - proof, 1s);
    EXPECT_EQ(str(h.wait_done(*id), "summary"), c.summary);
    EXPECT_NE(old->wait_closed(), "timeout");

    // The task is over, so whatever it sent the new session is queued before the answer to this
    // ping: none of it is the request again.
    ASSERT_TRUE(again->send_frame(phone_frame(MsgKind::Ping, std::nullopt, json::Object{})));
    for (;;) {
        auto text = again->read_frame();
        ASSERT_TRUE(text) << text.error();
        auto frame = link::read_wire_frame(*text);
        ASSERT_TRUE(frame) << *text;
        if (frame->type == MsgKind::Ping) break;
        EXPECT_NE(frame->type, c.held) << "sent again: " << *text;
    }
}

TEST(TaskLinkSession, AReconnectEndsTheRequestThatWaitsOnTheOldSession) {
    const json::Value readable = json::Object{{"app_state", json::Object{{"foreground", "Home"}}}};
    const HeldRequest cases[] = {
        {"an action",
         std::string(kPhoneId),
         {act(R"({"kind":"tap","x":5,"y":6})")},
         MsgKind::Action,
         1,
         readable,
         "link closed while waiting for action.result"},
        {"an observation request",
         std::string(kPhoneId),
         {},
         MsgKind::ObservationRequest,
         1,
         json::Value("blurred"),
         kLinkClosedWhileWaiting},
        {"a confirmation",
         "desktop",
         {act(R"({"kind":"write_file","path":"/nonexistent/x","content":"x"})")},
         MsgKind::ConfirmRequest,
         0,
         readable,
         kLinkClosedWhileWaiting},
    };
    for (const HeldRequest& c : cases) {
        SCOPED_TRACE(c.what);
        reconnect_while_held(c);
    }
}

// A share to the phone that started the task, which the phone has accepted before it stopped
// reading: the share has filled the session's queue and waits for room.
struct StalledShare {
    std::unique_ptr<FakePhone> phone;
    std::string task_id;
};

void stall_a_share(TaskHarness& h, const PhoneKeyPair& keys, StalledShare& stalled) {
    stalled.phone = serve_proven_phone(h, keys);
    // More than the session's queue and both sockets' buffers hold.
    const auto shared = h.dir() / "large.bin";
    {
        std::ofstream out(shared, std::ios::binary);
        const std::string block(1 << 20, 'x');
        for (int i = 0; i < 32; ++i)
            out << block;
    }
    h.script({act(fmt::format(R"({{"kind":"share_file","path":"{}"}})", shared.string())),
              done_reply("tried to share")});
    auto id = h.begin(
        TaskRequest{"send me the file", "desktop", std::nullopt, true, std::string(kPhoneId)});
    ASSERT_TRUE(id) << id.error();
    stalled.task_id = *id;
    auto offer = next_of(*stalled.phone, {MsgKind::FileOffer});
    ASSERT_TRUE(offer) << offer.error();
    ASSERT_TRUE(stalled.phone->send_frame(
        phone_frame(MsgKind::FileAccept, *id,
                    json::Object{{"transfer_id", str(offer->payload, "transfer_id")}})));

    // The phone reads no more: once its queue is over its bound, a frame that may be dropped is.
    const link::WireFrame probe = link::new_wire_frame(kOwnId, kPhoneId, MsgKind::Ping,
                                                       std::nullopt, json::Value(json::Object{}));
    ASSERT_TRUE(test_support::FakeModelServer::wait_until(
        [&] {
            auto sent = h.link->send_to_device(kPhoneId, probe);
            return !sent && sent.error() == link::kPeerNotReading;
        },
        30s));
    ASSERT_FALSE(done_emitted(h, *id));
}

// The share stalled as above; the phone's reconnect proves itself and replaces that session, so
// the share ends then (the task goes on without the file) instead of waiting out the stall limit,
// and the old connection is closed although frames are still queued for it.
TEST(TaskLinkSession, AShareWaitingForRoomEndsWhenAReconnectReplacesItsSession) {
    TaskHarness h;
    const PhoneKeyPair keys = PhoneKeyPair::generate();
    StalledShare stalled;
    ASSERT_NO_FATAL_FAILURE(stall_a_share(h, keys, stalled));
    // The old phone's port, as the server sees it: the one connection it holds besides its
    // listener (port 0).
    const auto held = link::test::held_by_server(h.link->link_port());
    ASSERT_EQ(held.size(), 2u);
    const std::uint16_t old_port = *held.rbegin();

    auto again = h.connect_phone(keys, std::string(kPhoneId));
    const auto proof = Clock::now();
    ASSERT_TRUE(prove(*again));
    ASSERT_TRUE(test_support::FakeModelServer::wait_until(
        [&] { return done_emitted(h, stalled.task_id); }));
    EXPECT_LT(Clock::now() - proof, 1s);
    expect_done_without_the_file(h, stalled.task_id, 2, std::string(link::kPeerConnectionClosed));
    // The server has let the old connection go, while the old phone still reads nothing.
    EXPECT_TRUE(link::test::eventually(
        [&] { return !link::test::held_by_server(h.link->link_port()).contains(old_port); }));
    EXPECT_NE(stalled.phone->wait_closed(), "timeout");
}

// A frame that needs no answer (a task's result for the phone that started it) waits for room
// behind the stalled share. When the phone's reconnect replaces the session, the frame goes to
// the new one; when the session ends and none replaces it, the send fails at once as not
// connected. One case in a function of its own, so that a failed assertion ends this case only.
void end_the_session_under_a_waiting_frame(bool reconnects) {
    TaskHarness h;
    const PhoneKeyPair keys = PhoneKeyPair::generate();
    StalledShare stalled;
    ASSERT_NO_FATAL_FAILURE(stall_a_share(h, keys, stalled));

    // The send runs on a context of this thread's own: once polled, it waits for room on the
    // old session, with nothing left to run until that session has room or ends.
    const link::WireFrame result =
        link::new_wire_frame(kOwnId, kPhoneId, MsgKind::TaskResult, "an-earlier-task",
                             json::Value(json::Object{{"summary", "held"}}));
    asio::io_context io;
    std::optional<std::expected<void, std::string>> sent;
    auto sending = link::send_when_room(h.link, std::string(kPhoneId), result);
    asio::co_spawn(io, std::move(sending),
                   [&sent](std::exception_ptr, std::expected<void, std::string> outcome) {
                       sent = std::move(outcome);
                   });
    io.poll();
    ASSERT_FALSE(sent) << "the queue had room";

    std::unique_ptr<FakePhone> again;
    if (reconnects) {
        again = h.connect_phone(keys, std::string(kPhoneId));
        ASSERT_TRUE(prove(*again));
    } else {
        h.link->disconnect_device(keys.public_b64());
    }
    ASSERT_TRUE(link::test::eventually([&] {
        io.restart();
        io.poll();
        return sent.has_value();
    }));
    if (!reconnects) {
        ASSERT_FALSE(*sent);
        EXPECT_EQ(sent->error(), link::not_connected_error(kPhoneId));
        return;
    }
    ASSERT_TRUE(*sent) << sent->error();
    for (;;) {
        auto frame = next_of(*again, {MsgKind::TaskResult});
        ASSERT_TRUE(frame) << frame.error();
        if (frame->id == result.id) break;  // not the stalled share's task
    }
}

TEST(TaskLinkSession, AFrameWaitingForRoomGoesToTheSessionThatReplacesItsOwn) {
    for (const bool reconnects : {true, false}) {
        SCOPED_TRACE(reconnects ? "the phone reconnects" : "the session ends, none replaces it");
        end_the_session_under_a_waiting_frame(reconnects);
    }
}

}  // namespace
}  // namespace yelt::brain::test

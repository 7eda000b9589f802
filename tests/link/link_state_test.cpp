/*
 * Exercises LinkState, the shared table of device sessions, reply waiters, pairing tokens and the
 * link port, mostly through the fixture's connect and take helpers, which hand back a session's
 * queue and read its next item. Sessions are registered and ended by serial, so an older
 * connection's end cannot remove a newer session for the same id. Disconnects match a session's
 * key, waiters are keyed by message kind and a string id, and pairing tokens are tied to a
 * generation counter. The last two tests check how a session's roster entry takes its device type
 * from the store's paired devices.
 */
#include "link/link_state.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>

#include "link/link_fixture.hpp"
#include "link/wire_frame.hpp"
#include "store/settings_store.hpp"

namespace yelt::link {
namespace {

using test::LinkFixture;

// Builds a frame from "pc" to `to` (an Action unless told otherwise) with id "t1" and a small JSON
// body; the tests compare frames and their JSON text, so any fixed body serves.
WireFrame frame_for(const std::string& to, MsgKind kind = MsgKind::Action) {
    return new_wire_frame("pc", to, kind, std::string("t1"), json::Value(json::Object{{"k", 1}}));
}

using LinkStateTest = LinkFixture;

TEST_F(LinkStateTest, SendQueuesTheFrameTextOrNamesWhyItCannot) {
    // An id with no session fails with an error that names the id, before any session exists.
    auto missing = link->send_to_device("phone-9", frame_for("phone-9"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "device phone-9 is not connected");

    auto queue = connect("phone-1", "KEY1");
    const WireFrame frame = frame_for("phone-1");
    ASSERT_TRUE(link->send_to_device("phone-1", frame));
    auto text = take(queue);
    ASSERT_TRUE(text);
    // A successful send queues the frame's JSON text exactly as wire_frame_to_json renders it.
    EXPECT_EQ(*text, wire_frame_to_json(frame));

    // The writer has ended (its receiving end is gone) but the entry is still there.
    { auto gone = std::move(queue); }
    // Because the queue was destroyed at the end of the block just above, the lookup still finds
    // phone-1; the failure names the closed peer rather than a missing device.
    auto closed = link->send_to_device("phone-1", frame);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error(), "peer connection closed");
}

TEST_F(LinkStateTest, NewerSessionReplacesOlderAndSurvivesTheOlderOnesEnd) {
    // Serials start at 1 and each call hands out the next one, so the sessions below get 3 and 4.
    EXPECT_EQ(link->take_connection_serial(), 1U);
    EXPECT_EQ(link->take_connection_serial(), 2U);

    auto [old_sender, old_queue] = link::make_session_queue();
    const auto old_serial = link->take_connection_serial();
    // The first registration for phone-1 reports false and the second reports true because it
    // displaces a live session; the displaced session's queue then reads Closed.
    EXPECT_FALSE(
        link->register_session({"phone-1", "Old", "KEY1", std::move(old_sender), old_serial}));
    auto [new_sender, new_queue] = link::make_session_queue();
    const auto new_serial = link->take_connection_serial();
    EXPECT_TRUE(
        link->register_session({"phone-1", "New", "KEY1", std::move(new_sender), new_serial}));
    EXPECT_EQ(take(old_queue), std::unexpected(async::Closed()));  // its writer ends

    // The entry now carries new_serial, so ending it with old_serial leaves the newer session in
    // place and the send below reaches new_queue.
    link->unregister_session("phone-1", old_serial);  // the old connection's end
    ASSERT_TRUE(link->send_to_device("phone-1", frame_for("phone-1")));
    EXPECT_TRUE(take(new_queue).has_value());

    // With the matching serial the entry goes and its queue closes, so connected_device finds
    // nothing.
    link->unregister_session("phone-1", new_serial);
    EXPECT_EQ(take(new_queue), std::unexpected(async::Closed()));
    EXPECT_FALSE(link->connected_device("phone-1").has_value());
}

TEST_F(LinkStateTest, FirstConnectedDeviceAndConnectedIdentity) {
    EXPECT_EQ(link->first_connected_device(), std::nullopt);
    auto a = connect("phone-a", "KA");
    auto b = connect("phone-b", "KB");
    auto first = link->first_connected_device();
    ASSERT_TRUE(first);
    // No order between sessions is promised, so either id passes.
    EXPECT_TRUE(*first == "phone-a" || *first == "phone-b") << *first;
    // connected_device pairs the session's id with its key.
    EXPECT_EQ(link->connected_device("phone-b"), (DeviceIdentity{"phone-b", "KB"}));
    EXPECT_EQ(link->connected_device("phone-c"), std::nullopt);
}

TEST_F(LinkStateTest, DisconnectEndsEverySessionOfThatKeyOnly) {
    auto a = connect("phone-a", "SHARED");
    auto b = connect("phone-b", "SHARED");
    auto c = connect("phone-c", "OTHER");
    // "SHAR" is a prefix of both sessions' key, yet phone-a stays connected.
    link->disconnect_device("SHAR");  // byte-for-byte, not a prefix
    EXPECT_TRUE(link->connected_device("phone-a"));

    link->disconnect_device("SHARED");
    // The device list that the first call pushed is still queued; then each queue ends.
    for (auto* queue : {&a, &b}) {
        auto roster = take(*queue);
        ASSERT_TRUE(roster);
        EXPECT_NE(roster->find(R"("type":"devices.roster")"), std::string::npos) << *roster;
        EXPECT_EQ(take(*queue), std::unexpected(async::Closed()));
    }
    EXPECT_FALSE(link->connected_device("phone-a"));
    EXPECT_FALSE(link->connected_device("phone-b"));
    // phone-c's key differs, so it keeps its session and is now the only connected device.
    EXPECT_EQ(link->first_connected_device(), "phone-c");

    link->disconnect_device("NOBODY");  // nothing removed, no failure
    EXPECT_EQ(link->first_connected_device(), "phone-c");
}

TEST_F(LinkStateTest, RegisteringAgainClosesTheEarlierWaiterAndCancellingClosesIt) {
    auto q = connect("phone-1", "KEY1");
    // Registering a second waiter for the same kind and id closes the receiver of the first.
    auto first = link->register_waiter(MsgKind::Observation, "t1", "phone-1");
    auto second = link->register_waiter(MsgKind::Observation, "t1", "phone-1");
    EXPECT_EQ(take(std::move(first)), std::unexpected(async::Closed()));

    // take_waiter looks up the kind's wire name and the id joined by a bar, and returns the sender
    // that feeds the latest receiver.
    auto sender = link->take_waiter("observation|t1", {"phone-1", "KEY1"});
    ASSERT_TRUE(sender);
    WireFrame reply = frame_for("pc", MsgKind::Observation);
    ASSERT_TRUE(sender->send(reply));
    EXPECT_EQ(take(std::move(second)), reply);
    link->cancel_waiter(MsgKind::Observation, "t1");  // after delivery: nothing happens

    auto third = link->register_waiter(MsgKind::ConfirmResponse, "t1", "phone-1");
    // Cancelling with another id, or with another kind (the next line), leaves the ConfirmResponse
    // waiter registered, so take_waiter still finds it; the sender it returns is discarded at
    // once, so third reads Closed.
    link->cancel_waiter(MsgKind::ConfirmResponse, "t2");  // another key: untouched
    link->cancel_waiter(MsgKind::Observation, "t1");
    EXPECT_TRUE(link->take_waiter("confirm.response|t1", {"phone-1", "KEY1"}));
    EXPECT_EQ(take(std::move(third)), std::unexpected(async::Closed()));
}

TEST_F(LinkStateTest, PortAndPairingToken) {
    // The port reads 0 until it is set.
    EXPECT_EQ(link->link_port(), 0);
    link->set_link_port(41234);
    EXPECT_EQ(link->link_port(), 41234);

    auto matches = [](std::string text) {
        return [text](const PairingToken& token) { return token.token == text; };
    };
    const auto now = std::chrono::steady_clock::now();
    // A single slot holds the newest token; consume takes a predicate and returns the generation
    // the matching token was issued under, or nothing.
    EXPECT_FALSE(link->consume_pairing_token(matches("a")));  // none issued
    EXPECT_TRUE(link->issue_pairing_token({"a", now}));
    EXPECT_TRUE(link->issue_pairing_token({"b", now}));
    EXPECT_FALSE(link->consume_pairing_token(matches("a")));  // replaced
    EXPECT_EQ(link->consume_pairing_token(matches("b")), 0u);
    EXPECT_FALSE(link->consume_pairing_token(matches("b")));  // used once

    // A new pairing generation empties the slot and refuses tokens made under the one before.
    EXPECT_TRUE(link->issue_pairing_token({"c", now}));
    link->advance_pairing_generation();
    EXPECT_EQ(link->pairing_generation(), 1u);
    EXPECT_FALSE(link->consume_pairing_token(matches("c")));
    // A token carrying an older generation than the current one (1 after the advance) is refused,
    // while one carrying generation 1 is accepted and consumed.
    EXPECT_FALSE(link->issue_pairing_token({"d", now, 0}));
    EXPECT_FALSE(link->consume_pairing_token(matches("d")));
    EXPECT_TRUE(link->issue_pairing_token({"e", now, 1}));
    EXPECT_EQ(link->consume_pairing_token(matches("e")), 1u);
}

TEST(ConnectedDeviceInfo, TypeComesFromThePairedDeviceWithTheSessionsKey) {
    std::vector<store::PairedDevice> paired = {
        {.device_id = "old-id", .name = "Old", .pubkey_b64 = "KT", .device_type = "tablet"},
        {.device_id = "x", .name = "X", .pubkey_b64 = "KT", .device_type = "watch"},
        {.device_id = "y", .name = "Y", .pubkey_b64 = "KE", .device_type = ""},
    };
    // Every session uses serial 1, and its receiving end is dropped because these checks do not
    // use it.
    auto session = [](std::string id, std::string key) {
        auto [sender, receiver] = link::make_session_queue();
        return DeviceConnection{id, "Name " + id, std::move(key), std::move(sender), 1};
    };
    // The first paired record with the key counts; id and name are the session's own.
    EXPECT_EQ(connected_device_info(session("t", "KT"), paired),
              (RosterCandidate{"t", "Name t", "tablet"}));
    // An empty stored type is kept as empty rather than being turned into "phone".
    EXPECT_EQ(connected_device_info(session("e", "KE"), paired),
              (RosterCandidate{"e", "Name e", ""}));
    // A key is compared byte for byte; an unpaired session reads as a phone.
    EXPECT_EQ(connected_device_info(session("u", "kt"), paired),
              (RosterCandidate{"u", "Name u", "phone"}));
}

TEST_F(LinkStateTest, ConnectedDevicesListsEverySessionWithTheStoresTypes) {
    EXPECT_TRUE(link->connected_devices().empty());
    auto a = connect("phone-a", "KA", "A");
    auto b = connect("phone-b", "KB", "B");
    // Without a settings store nothing is paired: every session reads as a phone.
    auto listed = link->connected_devices();
    // The list's order is not promised, so it is sorted by id before comparing.
    std::sort(listed.begin(), listed.end(),
              [](const auto& l, const auto& r) { return l.device_id < r.device_id; });
    EXPECT_EQ(listed,
              (std::vector<RosterCandidate>{{"phone-a", "A", "phone"}, {"phone-b", "B", "phone"}}));

    store::StoreData data;
    data.paired = {
        {.device_id = "phone-b", .name = "B", .pubkey_b64 = "KB", .device_type = "desktop"}};
    // The path does not exist and no secret store is given; the StoreData passed in serves as the
    // store's contents.
    auto settings = std::make_shared<store::SettingsStore>(
        "/nonexistent/yelt-store.json", std::move(data), nullptr, platform::HostIdentity{});
    auto [sender, receiver] = async::make_unbounded<RouterMessage>();
    LinkState with_store(nullptr, settings, std::move(sender));
    auto [out, in] = link::make_session_queue();
    with_store.register_session(DeviceConnection{"phone-b", "B", "KB", std::move(out), 1});
    // phone-b's key matches the stored record, so its entry reads "desktop".
    EXPECT_EQ(with_store.connected_devices(),
              (std::vector<RosterCandidate>{{"phone-b", "B", "desktop"}}));
}

}  // namespace
}  // namespace yelt::link

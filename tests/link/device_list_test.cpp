// The page's device list (paired devices merged with live sessions, and its JSON), the end of
// every session when all pairings are revoked, and the pairing code's payload and token.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "common/base64.hpp"
#include "fakes/fake_secret_store.hpp"
#include "link/link_fixture.hpp"
#include "link/pairing_qr.hpp"
#include "link/roster.hpp"
#include "store/settings_store.hpp"
#include "support/temp_dir.hpp"

namespace yelt::link {
namespace {

// Each test gets its own temporary store and a LinkState built on it. The page and the connect and
// take helpers come from the base fixture.
class DeviceListTest : public test::LinkFixture {
  protected:
    DeviceListTest() {
        auto loaded =
            store::load_store(temp_.path(), std::make_shared<fakes::FakeSecretStore>(), {});
        EXPECT_TRUE(loaded) << loaded.error();
        store_ = *loaded;
        // The router's receiving end is kept in router_inbox, so the channel LinkState sends into
        // stays open for the whole test.
        auto [sender, receiver] = async::make_unbounded<RouterMessage>();
        router_inbox = std::make_unique<RouterReceiver>(std::move(receiver));
        link = std::make_shared<LinkState>(page, store_, std::move(sender));
    }

    // Appends a pairing straight to the store's paired list while holding the store's lock. The
    // fourth field is always 1, and the type defaults to "phone".
    void pair(std::string id, std::string name, std::string key, std::string type = "phone") {
        store::lock_store(*store_)->paired.push_back(
            {std::move(id), std::move(name), std::move(key), 1, std::move(type)});
    }

    test_support::TempDir temp_;
    std::shared_ptr<store::SettingsStore> store_;
};

// An empty roster serializes as "[]". Paired entries follow the stored order. A paired device with
// a live session of the same key takes that session's id and announced name (escaped in JSON),
// keeps its stored device_type and is marked connected. The session whose key is not paired is
// left out.
TEST_F(DeviceListTest, PairedDevicesInStoredOrderTakeTheirSessionsIdAndName) {
    EXPECT_EQ(device_roster_to_json(link->list_link_devices()), "[]");
    pair("a-stored", "Phone A", "KEY-A", "tablet");
    pair("b-stored", "Phone B", "KEY-B");
    auto a = connect("a-live", "KEY-A", "A \"announced\"");
    auto stranger = connect("s", "KEY-S", "Not paired");
    EXPECT_EQ(device_roster_to_json(link->list_link_devices()),
              R"([{"device_id":"a-live","name":"A \"announced\"","pubkey_b64":"KEY-A",)"
              R"("connected":true,"device_type":"tablet"},)"
              R"({"device_id":"b-stored","name":"Phone B","pubkey_b64":"KEY-B",)"
              R"("connected":false,"device_type":"phone"}])");
}

// Both sessions match the one pairing by key, so it is listed once. Which session gives it its id
// is left open, but its name must come from that same session.
TEST_F(DeviceListTest, TwoSessionsOfOneKeyListThePairedDeviceOnce) {
    pair("p", "Paired", "KEY");
    auto one = connect("one", "KEY", "One");
    auto two = connect("two", "KEY", "Two");
    auto list = link->list_link_devices();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE(list[0].connected);
    EXPECT_TRUE(list[0].device_id == "one" || list[0].device_id == "two");
    EXPECT_EQ(list[0].name, list[0].device_id == "one" ? "One" : "Two");
}

// Every session's channel must read as closed, and no device is left connected.
TEST_F(DeviceListTest, DisconnectingEveryDeviceEndsEverySession) {
    auto one = connect("one", "K1");
    auto two = connect("two", "K2");
    link->disconnect_all_devices();
    EXPECT_EQ(take(one), std::unexpected(async::Closed()));
    EXPECT_EQ(take(two), std::unexpected(async::Closed()));
    EXPECT_FALSE(link->first_connected_device().has_value());
}

// Keys come out in byte order: addrs, pk, relay, token. A relay of only whitespace is left out, a
// relay that is set is trimmed, and a quote in the token is escaped.
TEST(PairingQrPayloadTest, KeysInByteOrderAndRelayOnlyWhenSet) {
    const std::vector<std::string> addrs{"10.0.0.5:17817", "192.168.56.1:17817"};
    EXPECT_EQ(pairing_qr_payload(addrs, "PK=", "   ", "TOK"),
              R"({"addrs":["10.0.0.5:17817","192.168.56.1:17817"],"pk":"PK=","token":"TOK"})");
    EXPECT_EQ(pairing_qr_payload({}, "PK=", "  wss://relay.example/x \t", "T\""),
              R"({"addrs":[],"pk":"PK=","relay":"wss://relay.example/x","token":"T\""})");
}

// 24 random bytes make 32 characters of unpadded base64 (24 / 3 * 4), drawn only from the URL-safe
// alphabet. The 50 tokens must all differ, and no issued_at may fall before its call.
TEST(PairingQrPayloadTest, TokensAre24RandomBytesInUnpaddedUrlSafeBase64) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        const auto before = std::chrono::steady_clock::now();
        auto token = new_pairing_token();
        EXPECT_GE(token.issued_at, before);
        ASSERT_EQ(token.token.size(), 32u);
        EXPECT_EQ(token.token.find_first_not_of(
                      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos);
        auto bytes = base64::decode_url(token.token);
        ASSERT_TRUE(bytes) << token.token;
        EXPECT_EQ(bytes->size(), 24u);
        seen.insert(token.token);
    }
    EXPECT_EQ(seen.size(), 50u);
}

}  // namespace
}  // namespace yelt::link

/*
 * Tests the handshake's key schedule and its helper functions, then `admit_device` and the link
 * state's admission against a paired-device store. Fixed secrets in `Vector` let the PC-side
 * derivation be compared with the phone-side test helper and with pinned hex values. The parsing
 * tests cover public-key decoding, the pairing-token time window, device ids and types, the JSON
 * frames, and HELLO reading. `AdmitDeviceTest` drives whole HELLOs through a `FakePhone`. It also
 * feeds hand-built `DeviceConnection`s to `admit_session` and `promote_candidate` to check who
 * owns a recorded device id.
 */
#include "link/handshake.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/base64.hpp"
#include "link/paired_store.hpp"
#include "store/pairing.hpp"
#include "support/run_async.hpp"

namespace yelt::link {
namespace {

using test_support::Key32;
using test_support::PhoneKeyPair;

// Each byte is `first` plus its index, cast to `uint8_t`, so 0x01 gives 0x01..0x20. The four seeds
// in `Vector` (0x01, 0x21, 0x41, 0x61) therefore give four secrets with non-overlapping byte runs.
Key32 counting_from(std::uint8_t first) {
    Key32 key{};
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<std::uint8_t>(first + i);
    return key;
}

// `sodium_bin2hex` writes two characters per byte plus a terminating NUL, so the buffer needs
// size*2+1 and the NUL is popped afterwards. A 32-byte key gives a 65-byte buffer and a
// 64-character string. Comparing hex strings makes a failing assertion print readable values.
std::string hex(crypto::Bytes bytes) {
    std::string out(bytes.size() * 2 + 1, '\0');
    sodium_bin2hex(out.data(), out.size(), bytes.data(), bytes.size());
    out.pop_back();
    return out;
}

// Fixed secrets of both sides, so that the derived keys can be pinned.
struct Vector {
    PhoneKeyPair pc_ephemeral = PhoneKeyPair::from_secret(counting_from(0x01));
    PhoneKeyPair pc_static = PhoneKeyPair::from_secret(counting_from(0x21));
    PhoneKeyPair phone_ephemeral = PhoneKeyPair::from_secret(counting_from(0x41));
    PhoneKeyPair phone_static = PhoneKeyPair::from_secret(counting_from(0x61));

    // The PC side passes its own secrets with the phone's public keys, ephemeral before static,
    // the same order `phone_side` uses from the other end.
    std::expected<SessionKeys, std::string> pc_side(std::optional<std::string_view> token) const {
        return derive_session_keys(pc_ephemeral.secret, pc_static.secret,
                                   phone_ephemeral.public_key, phone_static.public_key, token);
    }
    // This mirrors `pc_side` through the test helper, so matching results check that the two sides
    // assign the client and server roles consistently.
    test_support::PhoneSessionKeys phone_side(std::optional<std::string_view> token) const {
        return test_support::phone_session_keys(phone_ephemeral.secret, phone_static.secret,
                                                pc_ephemeral.public_key, pc_static.public_key,
                                                token);
    }
};

TEST(KeySchedule, BothSidesDeriveTheSameKeysWithAndWithoutTheToken) {
    const Vector v;
    for (std::optional<std::string_view> token :
         {std::optional<std::string_view>(), std::optional<std::string_view>("tok-123")}) {
        auto pc = v.pc_side(token);
        ASSERT_TRUE(pc) << pc.error();
        const auto phone = v.phone_side(token);
        EXPECT_EQ(hex(pc->client_to_server.span()), hex(phone.client_to_server));
        EXPECT_EQ(hex(pc->server_to_client.span()), hex(phone.server_to_client));
        EXPECT_EQ(hex(pc->auth.span()), hex(phone.auth));
        // Both sides pass the phone's ephemeral key before the PC's. If the order differs on one
        // side, the tags stop matching even when the keys agree.
        const auto tag = auth_tag(*pc, v.phone_ephemeral.public_key, v.pc_ephemeral.public_key);
        EXPECT_EQ(hex(tag),
                  hex(test_support::phone_auth_tag(phone.auth, v.phone_ephemeral.public_key,
                                                   v.pc_ephemeral.public_key)));
    }
    // The three keys differ, and the token changes all of them.
    auto plain = v.pc_side(std::nullopt);
    auto tokened = v.pc_side("tok-123");
    // These checks cover only two of the three keys and a single token, so they catch a direction
    // mix-up or an ignored token, not every collision.
    EXPECT_NE(hex(plain->client_to_server.span()), hex(plain->server_to_client.span()));
    EXPECT_NE(hex(plain->client_to_server.span()), hex(tokened->client_to_server.span()));
    // Pinning the label lengths alongside the published vector makes an edited label constant fail
    // here directly.
    EXPECT_EQ(kClientToServerLabel.size(), 22u);
    EXPECT_EQ(kServerToClientLabel.size(), 22u);
    EXPECT_EQ(kAuthLabel.size(), 12u);
}

// The published vector of the protocol document.
TEST(KeySchedule, MatchesThePublishedVector) {
    // The secrets and the token "tok-123" are fixed, so any change to the derivation, the labels
    // or the argument order changes these pinned values.
    const Vector v;
    auto keys = v.pc_side("tok-123");
    ASSERT_TRUE(keys);
    EXPECT_EQ(hex(keys->client_to_server.span()),
              "b7fd31d6f1b38ede653cbd490df7a166298fa47764507dd7ba8dc6986fc5288d");
    EXPECT_EQ(hex(keys->server_to_client.span()),
              "efbb0e9fa7727716ab06339cfc640d86216b948d8b8ddb54efbf56bdcb494ced");
    EXPECT_EQ(hex(keys->auth.span()),
              "484791073ded550070f758a7280921df2f4e9b36ab5adc0b28ff755f1e38805a");
    EXPECT_EQ(hex(auth_tag(*keys, v.phone_ephemeral.public_key, v.pc_ephemeral.public_key)),
              "ee0a700c117b434f3f413e0b28acb5a5233715ec9fbcadeff8e836476520fda9");
}

TEST(KeySchedule, ASmallOrderPublicKeyIsRefused) {
    const Vector v;
    const Key32 zero{};
    auto keys = derive_session_keys(v.pc_ephemeral.secret, v.pc_static.secret, zero,
                                    v.phone_static.public_key, std::nullopt);
    EXPECT_FALSE(keys);
}

TEST(HandshakeParts, PublicKeysTokensIdsAndTypes) {
    const std::string good = PhoneKeyPair::generate().public_b64();
    // Truncating a valid encoding by one character makes it malformed base64. "AAAA" is
    // well-formed base64 of only 3 bytes, so it reaches the 32-byte length check instead.
    EXPECT_TRUE(decode_public_key(good));
    EXPECT_EQ(decode_public_key(good.substr(0, 43)).error(), "bad public key base64");
    EXPECT_EQ(decode_public_key("AAAA").error(), "public key must be 32 bytes");

    const auto issued = std::chrono::steady_clock::now();
    const PairingToken token{"abc", issued};
    // The window is inclusive: 300 seconds after issue still passes, and 301 fails.
    EXPECT_TRUE(pairing_token_valid(token, "abc", issued + std::chrono::seconds(300)));
    EXPECT_FALSE(pairing_token_valid(token, "abc", issued + std::chrono::seconds(301)));
    EXPECT_FALSE(pairing_token_valid(token, "abd", issued));
    // A candidate that only starts with the issued text is refused, so the whole text must match.
    EXPECT_FALSE(pairing_token_valid(token, "abcd", issued));
    EXPECT_TRUE(pairing_token_valid(PairingToken{"", issued}, "", issued));

    const std::string id = default_device_id(good);
    // The id is derived deterministically from the key: 16 lowercase hex characters, the same on
    // every call.
    EXPECT_EQ(id.size(), 16u);
    EXPECT_EQ(id, default_device_id(good));
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);

    EXPECT_EQ(settle_device_type(std::nullopt), "phone");
    EXPECT_EQ(settle_device_type("tablet"), "tablet");
    EXPECT_EQ(settle_device_type("desktop"), "desktop");
    // Matching is case-sensitive, so "Tablet" is not recognised and falls back to the default
    // "phone", as an absent type does.
    EXPECT_EQ(settle_device_type("Tablet"), "phone");

    // Exact strings pin the key order: the error frame puts "type" last, while the WELCOME frame
    // puts it first.
    EXPECT_EQ(error_frame_json("x"), R"({"code":"unauthorized","message":"x","type":"ERROR"})");
    EXPECT_EQ(welcome_frame_to_json({.device_pubkey = "P",
                                     .ephemeral_pubkey = "E",
                                     .auth_tag = "T",
                                     .device_id = "I",
                                     .device_name = "N"}),
              R"({"type":"WELCOME","device_pubkey":"P","ephemeral_pubkey":"E","auth_tag":"T",)"
              R"("device_id":"I","device_name":"N"})");
}

TEST(HandshakeParts, HelloReading) {
    const std::string keys = R"("device_pubkey":"a","ephemeral_pubkey":"b")";
    // A trailing unknown field and trailing whitespace are tolerated, and an absent `device_id`
    // stays empty.
    auto extra = read_hello_frame(R"({"type":"HELLO","proto":1,)" + keys + R"(,"extra":[1]} )");
    ASSERT_TRUE(extra) << extra.error();
    EXPECT_FALSE(extra->device_id);
    // An explicit JSON null is read as if the field were absent.
    auto nulls = read_hello_frame(R"({"type":"HELLO","proto":1,"device_name":null,)" + keys + "}");
    ASSERT_TRUE(nulls);
    EXPECT_FALSE(nulls->device_name);
    // A repeated "type" key and proto 300 are each refused outright.
    EXPECT_FALSE(read_hello_frame(R"({"type":"HELLO","type":"HELLO","proto":1,)" + keys + "}"));
    EXPECT_FALSE(read_hello_frame(R"({"type":"HELLO","proto":300,)" + keys + "}"));
    auto missing = read_hello_frame(R"({"type":"HELLO","proto":1})");
    ASSERT_FALSE(missing);
    // A HELLO missing its keys is refused with an error that names the missing field.
    EXPECT_NE(missing.error().find("device_pubkey"), std::string::npos) << missing.error();
}

class AdmitDeviceTest : public test::PairedStoreFixture {
  protected:
    std::expected<AdmittedDevice, HandshakeRefusal> admit(const test_support::HelloOptions& hello,
                                                          const PhoneKeyPair& keys) {
        test_support::FakePhone phone(0, keys);
        // A throwaway `FakePhone` with the given keys builds the HELLO, and `run_async` runs
        // `admit_device` to completion on the fixture's link.
        return test_support::run_async(admit_device(link, phone.hello_json(hello)));
    }

    // A connection past its WELCOME, unproven, for the link state to admit.
    DeviceConnection unproven(std::string id, const PhoneKeyPair& keys) {
        // The receiving end is kept in `queues_`, so it lives as long as the fixture rather than
        // being dropped when this method returns.
        auto [out, in] = make_session_queue();
        queues_.push_back(std::move(in));
        // `take_connection_serial` gives each connection a fresh serial, which `promote_candidate`
        // later uses to pick the waiting connection.
        return DeviceConnection{std::move(id),
                                "Phone",
                                keys.public_b64(),
                                std::move(out),
                                link->take_connection_serial(),
                                nullptr,
                                false,
                                {}};
    }

  private:
    std::vector<SessionReceiver> queues_;
};

TEST_F(AdmitDeviceTest, ATokenPinsTheDeviceOnceAndAPairedKeyNeedsNone) {
    const PhoneKeyPair keys = PhoneKeyPair::generate();
    test_support::HelloOptions hello;
    hello.device_name = "Tab";
    hello.device_type = "tablet";
    // A token issued 299 seconds ago is still inside the 300-second window.
    hello.pairing_token = issue_token(std::chrono::steady_clock::now() - std::chrono::seconds(299));
    auto admitted = admit(hello, keys);
    ASSERT_TRUE(admitted) << admitted.error().reason;
    EXPECT_EQ(admitted->device_id, default_device_id(keys.public_b64()));
    EXPECT_EQ(admitted->device_type, "tablet");
    // `admit_device` alone leaves the auth key empty.
    EXPECT_TRUE(admitted->keys.auth.empty());
    auto pinned = store::find_paired_device(*settings, keys.public_b64());
    ASSERT_TRUE(pinned);
    EXPECT_EQ(pinned->name, "Tab");
    EXPECT_EQ(pinned->device_type, "tablet");
    // Pinning a new device writes the store file into the fixture's temporary directory.
    ASSERT_TRUE(std::filesystem::exists(temp.path() / "yelt-store.json"));

    // Paired now: no token needed; a new name applies to this connection only.
    hello.pairing_token.reset();
    hello.device_name = "Renamed";
    auto back = admit(hello, keys);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->name, "Renamed");
    // The stored name stays "Tab"; only the admitted connection carries "Renamed".
    EXPECT_EQ(store::find_paired_device(*settings, keys.public_b64())->name, "Tab");

    // An expired token admits no one.
    hello.pairing_token = issue_token(std::chrono::steady_clock::now() - std::chrono::seconds(302));
    // The token is 302 seconds old and the key is new, so neither the token nor a pairing admits
    // it.
    auto late = admit(hello, PhoneKeyPair::generate());
    ASSERT_FALSE(late);
    // The reason text and the message in the error frame differ; both are pinned.
    EXPECT_EQ(late.error().reason, "unauthorized: unknown device / bad pairing token");
    EXPECT_EQ(
        late.error().error_frame,
        R"({"code":"unauthorized","message":"unknown device and no valid pairing token","type":"ERROR"})");
}

TEST_F(AdmitDeviceTest, APairedPhoneUsesUpAValidTokenButNotAnExpiredOne) {
    const PhoneKeyPair keys = PhoneKeyPair::generate();
    pair(keys, "phone-1");
    const auto token_left = [&] {
        // The predicate accepts any token, so this reports whether a token is still pending and
        // consumes it when one is.
        return link->consume_pairing_token([](const PairingToken&) { return true; }).has_value();
    };
    test_support::HelloOptions hello;
    hello.pairing_token = issue_token(std::chrono::steady_clock::now() - std::chrono::seconds(301));
    // The token is 301 seconds old, so the paired key admits the phone but the token is not used
    // up.
    ASSERT_TRUE(admit(hello, keys));
    EXPECT_TRUE(token_left());

    hello.pairing_token = issue_token();
    // A fresh token is used up even by an already paired key, and it creates no second record.
    ASSERT_TRUE(admit(hello, keys));
    EXPECT_FALSE(token_left());
    EXPECT_EQ(store::list_paired(*settings).size(), 1u);
}

TEST_F(AdmitDeviceTest, RefusalsNameTheirCause) {
    const PhoneKeyPair keys = PhoneKeyPair::generate();
    pair(keys, "phone-1");
    test_support::HelloOptions hello;
    hello.proto = 2;
    auto old = admit(hello, keys);
    ASSERT_FALSE(old);
    EXPECT_EQ(old.error().reason, "unsupported proto 2");
    // An unsupported proto gets an error frame for the phone.
    EXPECT_TRUE(old.error().error_frame);

    auto bad = test_support::run_async(admit_device(link, "{\"type\":\"HELLO\"}"));
    ASSERT_FALSE(bad);
    // `rfind` at position 0 checks the reason's prefix. A HELLO that cannot be read gets no error
    // frame.
    EXPECT_EQ(bad.error().reason.rfind("bad HELLO frame: ", 0), 0u) << bad.error().reason;
    EXPECT_FALSE(bad.error().error_frame);

    // A device id in use by a session of another key.
    auto [out, in] = link::make_session_queue();
    // A live session under "phone-1" with a different key makes the id taken for this key's HELLO.
    link->register_session(DeviceConnection{"phone-1", "Other", "OTHER-KEY", std::move(out), 1});
    hello.proto = 1;
    hello.device_id = "phone-1";
    auto taken = admit(hello, keys);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().reason, "device id phone-1 is held by another device");
}

// A device id that the paired list records for a key belongs to that key, with no session
// anywhere: another paired key announcing it is refused. A paired phone may announce a new id of
// its own, and a phone that pairs now with a valid token may keep an id recorded for another key
// (a reinstalled phone with a new key): it is recorded under that id too.
TEST_F(AdmitDeviceTest, ADeviceIdRecordedForAKeyBelongsToIt) {
    const PhoneKeyPair p = PhoneKeyPair::generate();
    const PhoneKeyPair q = PhoneKeyPair::generate();
    pair(p, "phone-p");
    pair(q, "phone-q");
    test_support::HelloOptions hello;
    hello.device_id = "phone-p";
    // Here no session exists: the paired record alone makes "phone-p" belong to P's key.
    auto taken = admit(hello, q);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().reason, "device id phone-p is held by another device");
    EXPECT_FALSE(taken.error().error_frame);

    hello.device_id = "phone-p-new";
    // P may announce an id that no record holds.
    EXPECT_TRUE(admit(hello, p));

    const PhoneKeyPair reinstalled = PhoneKeyPair::generate();
    hello.device_id = "phone-p";
    hello.pairing_token = issue_token();
    // A new key with a valid token may take an id recorded for another key, and it is pinned under
    // that id.
    auto paired = admit(hello, reinstalled);
    ASSERT_TRUE(paired) << paired.error().reason;
    auto pinned = store::find_paired_device(*settings, reinstalled.public_b64());
    ASSERT_TRUE(pinned);
    EXPECT_EQ(pinned->device_id, "phone-p");
}

// A phone paired again under a new key with the same device id leaves two records of the id: it
// belongs to the key of the newest (the latest pairing time; on a tie, the later record), at the
// HELLO and at the link state's admission alike, and the other key announcing it is refused. Both
// records stay.
TEST_F(AdmitDeviceTest, AnIdRecordedForSeveralKeysBelongsToTheNewestRecord) {
    const PhoneKeyPair first = PhoneKeyPair::generate();  // the earlier record in the list
    const PhoneKeyPair second = PhoneKeyPair::generate();
    struct Case {
        const char* what;
        std::int64_t first_paired_at;
        std::int64_t second_paired_at;
        bool second_owns;
    };
    const Case cases[] = {
        {"the later record is the newest", 1, 2, true},
        {"the earlier record is the newest", 2, 1, false},
        {"paired at the same time: the later record", 5, 5, true},
    };
    test_support::HelloOptions hello;
    hello.device_id = "phone-p";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The paired list is cleared for each case so that only this case's two records exist, in
        // this order.
        store::lock_store(*settings)->paired.clear();
        pair(first, "phone-p", c.first_paired_at);
        pair(second, "phone-p", c.second_paired_at);
        const PhoneKeyPair& owner = c.second_owns ? second : first;
        const PhoneKeyPair& other = c.second_owns ? first : second;

        auto own = admit(hello, owner);
        EXPECT_TRUE(own) << own.error().reason;
        auto refused = admit(hello, other);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().reason, "device id phone-p is held by another device");
        // The link state gives the same verdict as the HELLO, before and after the owner
        // registers.
        EXPECT_EQ(link->admit_session(unproven("phone-p", other)), SessionAdmission::DeviceIdTaken);
        EXPECT_EQ(link->admit_session(unproven("phone-p", owner)), SessionAdmission::Registered);
        EXPECT_EQ(link->admit_session(unproven("phone-p", other)), SessionAdmission::DeviceIdTaken);
        EXPECT_EQ(store::list_paired(*settings).size(), 2u);
        // Registered sessions are dropped so that they don't carry into the next case.
        link->disconnect_all_devices();
    }
}

// The link state asks the same when it admits a connection past its WELCOME and when it promotes
// a candidate: a connection of another key never takes a recorded id from the key's own session,
// proven or not, nor from a record made while it waited.
TEST_F(AdmitDeviceTest, TheLinkStateKeepsARecordedIdForItsKeyAtAdmissionAndPromotion) {
    const PhoneKeyPair p = PhoneKeyPair::generate();
    const PhoneKeyPair q = PhoneKeyPair::generate();
    pair(p, "phone-p");
    pair(q, "phone-q");
    ASSERT_EQ(link->admit_session(unproven("phone-p", p)), SessionAdmission::Registered);
    EXPECT_EQ(link->admit_session(unproven("phone-p", q)), SessionAdmission::DeviceIdTaken);
    EXPECT_EQ(link->session_devices(), std::vector<std::string>{"phone-p"});

    // Q's key has a session, so its connection under an id nobody records waits as a candidate;
    // meanwhile P is recorded under that id as well.
    ASSERT_EQ(link->admit_session(unproven("phone-q", q)), SessionAdmission::Registered);
    DeviceConnection waiting = unproven("elsewhere", q);
    const std::uint64_t serial = waiting.connection_serial;
    // Q's key already has a session, so this second connection of Q waits as a candidate instead
    // of registering.
    ASSERT_EQ(link->admit_session(std::move(waiting)), SessionAdmission::Candidate);
    pair(p, "elsewhere");
    // P was recorded under "elsewhere" while Q's candidate waited, so promotion is refused and Q
    // keeps only its "phone-q" session.
    EXPECT_EQ(link->promote_candidate(q.public_b64(), serial), SessionAdmission::DeviceIdTaken);
    const auto after = link->session_devices();
    EXPECT_EQ(std::count(after.begin(), after.end(), "elsewhere"), 0);
    EXPECT_EQ(std::count(after.begin(), after.end(), "phone-q"), 1);
}

}  // namespace
}  // namespace yelt::link

// The pairing code: its three refusals (no password, lock closed, no link port), the missing
// device key, the token it leaves in the link state, the payload read back from the image, and
// the download page's code.

#include "commands/pairing_qr_commands.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "commands/command_fixture.hpp"
#include "commands/pairing_commands.hpp"
#include "common/json_reader.hpp"
#include "link/handshake.hpp"
#include "link/link_server.hpp"
#include "link/qr_code.hpp"
#include "store/keychain.hpp"
#include "store/secrets.hpp"
#include "support/fake_model_server.hpp"
#include "support/fake_phone.hpp"
#include "support/qr_reader.hpp"

namespace yelt::commands {
namespace {

// A fixed clock value, passed to qr() by default so that deadlines set by open_lock line up with
// it.
constexpr std::int64_t kNow = 1'700'000'000'000;

class PairingQrTest : public test::CommandFixture {
  protected:
    // Writes a password record straight into the store, without hashing, so the password checks
    // pass. It also sets the deadline 60,000 ms after kNow, so the lock is open at kNow.
    void open_lock() {
        store::lock_store(*store)->pairing_password = store::PasswordRecord{"c2FsdA==", "x"};
        state->pairing_unlocked_until_ms.store(kNow + 60'000);
    }

    // Asks for a code with the clock fixed at `now`. The network view lists the fixture's
    // `interfaces`, which tests may overwrite between calls, and its second function returns an
    // empty string.
    std::expected<PairingQrReply, std::string> qr(std::int64_t now = kNow) {
        auto network = link::NetworkSnapshot{
            [this] { return interfaces; },
            [] { return std::string(); },
        };
        return test_support::run_async(get_pairing_qr(
            state, [now] { return now; }, std::move(network)));
    }

    // Whether the link state holds exactly this token (taking it).
    bool token_in_slot(const std::string& token) {
        // A token that does not match stays in place: checking the first token and then the second
        // depends on this.
        return link
            ->consume_pairing_token(
                [&](const link::PairingToken& held) { return held.token == token; })
            .has_value();
    }
    // Takes whatever token is held, so one call both reports on the slot and leaves it empty.
    bool any_token_in_slot() {
        return link->consume_pairing_token([](const link::PairingToken&) { return true; })
            .has_value();
    }

    // One loopback and two private IPv4 interfaces. Only the last two appear in the reply's
    // addresses, in this order, each joined to the port.
    std::vector<link::InterfaceAddress> interfaces{
        {"lo", std::array<std::uint8_t, 4>{127, 0, 0, 1}},
        {"eth0", std::array<std::uint8_t, 4>{10, 0, 0, 5}},
        {"wlan0", std::array<std::uint8_t, 4>{192, 168, 56, 1}},
    };
};

TEST_F(PairingQrTest, RefusesWithoutPasswordWhileLockedAndBeforeTheLinkServerIsBound) {
    // A nonzero port stands for a bound link server; setting port 0 below stands for one that is
    // not yet bound.
    link->set_link_port(17817);
    state->pairing_unlocked_until_ms.store(kNow + 60'000);
    // The lock is open but no password is stored, and that check comes first.
    EXPECT_EQ(qr(), std::unexpected(std::string("locked: set a pairing password first")));
    EXPECT_EQ(call("get_pairing_qr"), std::unexpected(std::string(kPairingNeedsPassword)));

    open_lock();
    state->pairing_unlocked_until_ms.store(kNow - 1);
    // One millisecond past the deadline the lock is closed.
    EXPECT_EQ(qr(), std::unexpected(std::string("locked: enter the pairing password")));
    // The deadline itself still counts as open.
    state->pairing_unlocked_until_ms.store(kNow);
    EXPECT_TRUE(qr().has_value());

    link->set_link_port(0);
    // Clears the token left by the success above, so the check after the refusal really shows that
    // the refusal issued none.
    EXPECT_TRUE(any_token_in_slot());
    // The bound port is checked after the password and the lock.
    EXPECT_EQ(qr(), std::unexpected(std::string("link server is not ready yet")));
    EXPECT_FALSE(any_token_in_slot()) << "a refusal issues no token";
}

TEST_F(PairingQrTest, TheRealLockIsClosedUntilThePasswordIsEntered) {
    link->set_link_port(17817);
    // The real set hashes the password and opens the lock from the wall clock.
    ASSERT_EQ(call("set_pairing_password", R"({"password":"hunter22"})"), std::string("null"));
    // Closes the lock again, so that only the unlock below can open it.
    state->pairing_unlocked_until_ms.store(0);
    EXPECT_EQ(call("get_pairing_qr"), std::unexpected(std::string(kPairingLockedText)));
    ASSERT_EQ(call("unlock_pairing", R"({"password":"hunter22"})"), std::string("true"));
    auto reply = call("get_pairing_qr");
    // Past the lock checks, whatever this machine's network gives.
    EXPECT_TRUE(reply.has_value() || reply.error() == kNoLanAddress) << reply.error();
}

TEST_F(PairingQrTest, WithoutTheDeviceKeyPairingIsUnavailableAndTheCardSaysWhy) {
    open_lock();
    link->set_link_port(17817);
    // Removes the device key from the credential store and also clears the copy held in the store,
    // so neither source can supply it.
    ASSERT_TRUE(secrets->remove(store::kKeychainService, store::kStaticSecretAccount));
    store::lock_store(*store)->static_secret_b64.clear();
    // The refusal names why the key is missing, and no token is left behind.
    EXPECT_EQ(qr(), std::unexpected(std::string("no device key — pairing is unavailable: the "
                                                "credential store holds no valid device key")));
    EXPECT_FALSE(any_token_in_slot());

    // A credential store that cannot be reached gives a different reason.
    secrets->set_mode(fakes::FakeSecretStore::Mode::Absent);
    EXPECT_EQ(qr(), std::unexpected(std::string("no device key — pairing is unavailable: the "
                                                "credential store is unreachable")));
    EXPECT_FALSE(any_token_in_slot());
}

// A keyring whose unlock the user declined: the card says so and how to go on, and shows the code
// once the keyring is unlocked.
TEST_F(PairingQrTest, ALockedKeyringIsNamedUntilItIsUnlocked) {
    open_lock();
    link->set_link_port(17817);
    // A locked keyring gets its own reason, one that tells the user how to go on.
    secrets->set_mode(fakes::FakeSecretStore::Mode::Locked);
    EXPECT_EQ(qr(), std::unexpected(std::string("no device key — pairing is unavailable: the "
                                                "keyring is locked; unlock it, then try again")));
    EXPECT_FALSE(any_token_in_slot());
    // Once the keyring works again, the lock checks pass, and the only failure left is the
    // machine's own lack of a LAN address.
    secrets->set_mode(fakes::FakeSecretStore::Mode::Working);
    auto reply = qr();
    EXPECT_TRUE(reply.has_value() || reply.error() == kNoLanAddress) << reply.error();
}

// The credential store answers slowly while the pairing password is revoked: neither a handshake
// that took its token before nor a code being made pairs anything after the revoke.
TEST_F(PairingQrTest, ARevokeDuringAKeyReadPairsNothing) {
    open_lock();
    link->set_link_port(17817);
    // A first code whose token the handshake below will present.
    auto reply = qr();
    ASSERT_TRUE(reply) << reply.error();
    // Blocks credential-store reads, starts `work`, waits up to 20 s until that work is stuck in a
    // read, revokes, then releases. The order puts the revoke between the work's earlier checks
    // and its key read.
    auto revoke_while_held = [&](auto&& work) {
        secrets->hold();
        std::thread worker(work);
        EXPECT_TRUE(test_support::FakeModelServer::wait_until(
            [&] { return secrets->waiting() > 0; }, std::chrono::seconds(20)));
        EXPECT_EQ(call("revoke_pairing_password"), std::string("null"));
        secrets->release();
        worker.join();
    };

    // Filled in by the worker thread and read only after the join.
    std::optional<std::expected<link::AdmittedDevice, link::HandshakeRefusal>> admitted;
    const auto phone_keys = test_support::PhoneKeyPair::generate();
    revoke_while_held([&] {
        test_support::FakePhone phone(0, phone_keys);
        test_support::HelloOptions hello;
        hello.pairing_token = reply->token;
        // The handshake presents the code's token and then stalls on the key read while the revoke
        // runs.
        admitted = test_support::run_async(link::admit_device(link, phone.hello_json(hello)));
    });
    // The handshake finished but was refused.
    ASSERT_TRUE(admitted && !*admitted);
    // The phone is told it is an unknown device, as if it had no token.
    EXPECT_EQ((*admitted).error().error_frame, link::error_frame_json(link::kUnknownDeviceMessage));
    EXPECT_TRUE(store::list_paired(*store).empty());
    // Nothing was paired, neither in memory nor in the saved file.
    EXPECT_TRUE(saved().paired.empty());

    // The revoke removed the password, so the lock is opened again for the second round.
    open_lock();
    std::optional<std::expected<PairingQrReply, std::string>> late;
    revoke_while_held([&] { late = qr(); });
    ASSERT_TRUE(late);
    // A code that was already being made when the revoke landed is refused as if no password were
    // set.
    EXPECT_EQ(*late, std::unexpected(std::string(kPairingNeedsPassword)));
    EXPECT_FALSE(any_token_in_slot());
}

TEST_F(PairingQrTest, ReplyCarriesTheImageOfThePayloadAndTheTokenIsInTheSlot) {
    open_lock();
    link->set_link_port(17817);
    auto reply = qr();
    ASSERT_TRUE(reply.has_value()) << reply.error();
    // Loopback is left out, and each remaining address carries the link port.
    const std::vector<std::string> addrs{"10.0.0.5:17817", "192.168.56.1:17817"};
    EXPECT_EQ(reply->addrs, addrs);
    EXPECT_EQ(reply->port, 17817);
    // The token is 32 characters long.
    ASSERT_EQ(reply->token.size(), 32u);

    auto public_key = store::device_public_key_b64(*store);
    ASSERT_TRUE(public_key);
    // The reply's image is a PNG data URL. Reading the QR code back gives compact JSON with the
    // keys addrs, pk and token.
    auto png = test_support::png_of_data_url(reply->data_url);
    ASSERT_TRUE(png);
    EXPECT_EQ(test_support::zbar_decode(*png),
              R"({"addrs":["10.0.0.5:17817","192.168.56.1:17817"],"pk":")" + *public_key +
                  R"(","token":")" + reply->token + R"("})");

    // The reply has its own key order, and it also carries the port and the image, which the
    // payload leaves out.
    EXPECT_EQ(pairing_qr_reply_schema().to_string(*reply),
              R"({"data_url":")" + reply->data_url +
                  R"(","addrs":["10.0.0.5:17817","192.168.56.1:17817"],"token":")" + reply->token +
                  R"(","port":17817})");
    // Making the code left its token in the link state for a handshake to take.
    EXPECT_TRUE(token_in_slot(reply->token));
}

TEST_F(PairingQrTest, TheRelayIsInThePayloadOnlyWhenSet) {
    open_lock();
    link->set_link_port(40000);
    // Reads the code back to JSON; if any step fails it gives an empty value, so the object checks
    // below fail.
    auto payload_of = [&](const PairingQrReply& reply) {
        auto png = test_support::png_of_data_url(reply.data_url);
        auto text = png ? test_support::zbar_decode(*png) : std::nullopt;
        auto parsed = json::parse(text.value_or(""));
        return parsed ? *parsed : json::Value();
    };
    // A relay address of only spaces counts as unset.
    store::lock_store(*store)->provider.relay_url = "   ";
    auto blank = qr();
    ASSERT_TRUE(blank) << blank.error();
    auto blank_payload = payload_of(*blank);
    auto keys = blank_payload.as_object();
    ASSERT_TRUE(keys);
    // Without a relay the payload keeps only its three usual keys.
    EXPECT_EQ(keys->size(), 3u);
    EXPECT_FALSE(keys->contains("relay"));

    // Spaces around the address are trimmed before it goes into the payload.
    store::lock_store(*store)->provider.relay_url = " wss://relay.example/r ";
    auto set = qr();
    ASSERT_TRUE(set) << set.error();
    auto payload = payload_of(*set);
    ASSERT_TRUE(payload.as_object());
    EXPECT_EQ(payload.as_object()->size(), 4u);
    EXPECT_EQ(payload["relay"], json::Value("wss://relay.example/r"));
}

TEST_F(PairingQrTest, EachCodeReplacesTheTokenOfTheOneBefore) {
    open_lock();
    link->set_link_port(17817);
    auto first = qr();
    auto second = qr();
    ASSERT_TRUE(first && second);
    // Each code gets a fresh token.
    EXPECT_NE(first->token, second->token);
    // The first token was replaced, so a handshake can no longer take it.
    EXPECT_FALSE(token_in_slot(first->token));
    EXPECT_TRUE(token_in_slot(second->token));
}

TEST_F(PairingQrTest, WithoutALanAddressTheNewTokenStillReplacesTheOldOne) {
    open_lock();
    link->set_link_port(17817);
    auto earlier = qr();
    ASSERT_TRUE(earlier);
    // A loopback, a link-local and an address-less interface leave no LAN address.
    interfaces = {{"lo", std::array<std::uint8_t, 4>{127, 0, 0, 1}},
                  {"eth0", std::array<std::uint8_t, 4>{169, 254, 10, 20}},
                  {"eth0", std::nullopt}};
    EXPECT_EQ(qr(),
              std::unexpected(std::string("no LAN address found — is this machine on a network?")));
    // The new token replaced the earlier one even though the request failed.
    EXPECT_FALSE(token_in_slot(earlier->token));
    // The token is issued before the address search fails, so one is still held.
    EXPECT_TRUE(any_token_in_slot());
}

// A code shown under a password that is then revoked or replaced pairs no phone: the link server
// refuses its token in the handshake.
TEST_F(PairingQrTest, RevokingOrReplacingThePasswordVoidsTheCodeShownBefore) {
    link::LinkServerOptions options;
    options.address = "127.0.0.1";
    options.first_port = 0;
    // A real link server on loopback, so a phone can connect over a socket.
    link::spawn_link_server(runtime.executor(), link, options);
    // Waits up to 20 s until the server reports a bound port.
    ASSERT_TRUE(test_support::FakeModelServer::wait_until([&] { return link->link_port() != 0; },
                                                          std::chrono::seconds(20)));
    auto public_key = store::device_public_key_b64(*store);
    ASSERT_TRUE(public_key);
    const std::pair<const char*, const char*> cases[] = {
        {"revoke_pairing_password", "{}"},
        {"set_pairing_password", R"({"password":"another one"})"},
    };
    for (const auto& [command, args] : cases) {
        SCOPED_TRACE(command);
        // Each round sets the password again, and that also reopens the lock from the wall clock.
        ASSERT_EQ(call("set_pairing_password", R"({"password":"hunter22"})"), std::string("null"));
        // The lock was opened from the wall clock, so the code must be asked for at that time too.
        auto reply = qr(wall_clock_ms());
        ASSERT_TRUE(reply) << reply.error();
        // Revokes or replaces the password after the code is shown.
        ASSERT_EQ(call(command, args), std::string("null"));

        test_support::FakePhone phone(link->link_port());
        ASSERT_TRUE(phone.connect());
        test_support::HelloOptions hello;
        hello.device_id = "phone-new";
        hello.device_name = "Slate";
        hello.pairing_token = reply->token;
        // The handshake uses the device's public key, as a phone reading the code would.
        auto answer = phone.handshake(hello, *public_key);
        ASSERT_FALSE(answer);
        // The server refuses the token as no valid pairing token.
        EXPECT_EQ(answer.error(),
                  R"(answer: {"code":"unauthorized","message":"unknown device and no valid )"
                  R"(pairing token","type":"ERROR"})");
        EXPECT_TRUE(store::list_paired(*store).empty());
    }
}

TEST_F(PairingQrTest, DownloadCodeNeedsNoStateAndNoPassword) {
    // The download address is fixed and takes no input.
    EXPECT_EQ(download_page_url(), "https://pelora.example/download");
    // A fresh registry holds no link or store state.
    states = std::make_shared<platform::StateRegistry>();  // as before start-up registers it
    // A dispatcher with no window and no URL opener, which is still enough for the download code.
    CommandDispatcher early{CommandContext{.executor = runtime.executor(),
                                           .window = nullptr,
                                           .ui = page,
                                           .states = states,
                                           .open_url = {}}};
    auto reply = test_support::call_command(early, "get_download_qr", "{}");
    ASSERT_TRUE(reply.has_value()) << reply.error();
    // The reply is a JSON string that holds the image's data URL.
    auto url = json::parse(*reply);
    ASSERT_TRUE(url && url->as_string());
    auto png = test_support::png_of_data_url(*url->as_string());
    ASSERT_TRUE(png);
    // The QR code holds the bare address, not a JSON payload.
    EXPECT_EQ(test_support::zbar_decode(*png), "https://pelora.example/download");
}

}  // namespace
}  // namespace yelt::commands

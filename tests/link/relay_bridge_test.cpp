#include "link/relay_bridge.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <deque>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/base64.hpp"
#include "common/limited_wait.hpp"
#include "common/logging.hpp"
#include "common/runtime.hpp"
#include "link/link_server.hpp"
#include "link/link_server_fixture.hpp"
#include "link/paired_store.hpp"
#include "link/relay_supervisor.hpp"
#include "link/wire_frame.hpp"
#include "store/settings_store.hpp"
#include "support/fake_relay.hpp"
#include "support/resident_memory.hpp"

namespace yelt::link {
namespace {

using test::eventually;
using test::hello_as;
using test::kPcId;
using test_support::FakePhone;
using test_support::FakeRelay;
using test_support::HelloOptions;
using test_support::PhoneKeyPair;

constexpr std::string_view kUnknownDeviceFrame =
    R"({"code":"unauthorized","message":"unknown device and no valid pairing token","type":"ERROR"})";

// The room id as the phone computes it, with libsodium alone: X25519 of the phone's secret and
// the PC's public key, HMAC-SHA256 over the label, URL-safe base64 without padding.
std::string phone_room(const PhoneKeyPair& phone, const PhoneKeyPair& pc) {
    unsigned char shared[crypto_scalarmult_BYTES];
    if (crypto_scalarmult(shared, phone.secret.data(), pc.public_key.data()) != 0) return "";
    unsigned char tag[crypto_auth_hmacsha256_BYTES];
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, shared, sizeof shared);
    const std::string_view label = "pelora/relay/room";
    crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(label.data()),
                                  label.size());
    crypto_auth_hmacsha256_final(&state, tag);
    char out[sodium_base64_ENCODED_LEN(sizeof tag, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
    sodium_bin2base64(out, sizeof out, tag, sizeof tag, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    return out;
}

nlohmann::json parsed(const std::expected<std::string, std::string>& text) {
    if (!text) return nlohmann::json{{"read error", text.error()}};
    return nlohmann::json::parse(*text, nullptr, false);
}

// What a share to a phone sends (as the task's delivery does): pieces of 49,152 bytes as
// "file.chunk" frames, each once the phone's session has room, raced against the task's token.
// "completed", "cancelled", or the failure text of the send that failed.
asio::awaitable<std::string> share(std::shared_ptr<LinkState> link, std::string device_id,
                                   std::size_t bytes, async::CancelToken cancel,
                                   std::shared_ptr<std::atomic<std::size_t>> sent_pieces) {
    constexpr std::size_t kPiece = 49'152;
    const std::string piece = base64::encode(std::string(kPiece, 'p'));
    for (std::uint64_t seq = 0; seq * kPiece < bytes; ++seq) {
        json::Object payload{{"transfer_id", "tr-share"}, {"seq", seq}, {"b64", piece}};
        auto frame = new_wire_frame(kPcId, device_id, MsgKind::FileChunk, "task-1",
                                    json::Value(std::move(payload)));
        auto sending = send_when_room(link, device_id, std::move(frame));
        auto sent = co_await async::unless_cancelled(std::move(sending), cancel);
        if (!sent) co_return "cancelled";
        if (!*sent) co_return sent->error();
        ++*sent_pieces;
    }
    co_return "completed";
}

// Back-off seconds of a few milliseconds, and passes that follow each other closely.
RelayOptions quick() {
    RelayOptions options;
    options.pass_interval = std::chrono::milliseconds(20);
    options.backoff_second = std::chrono::milliseconds(2);
    options.connect_limit = std::chrono::seconds(10);
    return options;
}

// What a bridge's sessions ended with, in order.
class SessionLog {
  public:
    struct End {
        std::string error;
        int delay = 0;
        friend bool operator==(const End&, const End&) = default;
    };
    void add(const std::string& error, int delay) {
        std::lock_guard lock(mutex_);
        ends_.push_back({error, delay});
    }
    std::vector<End> ends() const {
        std::lock_guard lock(mutex_);
        return ends_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<End> ends_;
};

class RelayTest : public test::PairedStoreFixture {
  protected:
    ~RelayTest() override {
        supervisor.reset();
        for (auto& abort : aborts)
            abort.cancel();
        // The bridges' connections and pumps end on the running runtime: a channel sender
        // dropped while the runtime shuts down would meet a receive that the shutdown destroyed.
        EXPECT_TRUE(eventually([&] {
            return relay.open_connections() == 0 && other.open_connections() == 0 &&
                   !link->first_connected_device();
        }));
        runtime.stop();
    }

    void start_link_server(LinkServerOptions options = {}) {
        options.address = "127.0.0.1";
        options.first_port = 0;
        spawn_link_server(runtime.executor(), link, options);
        ASSERT_TRUE(eventually([&] { return link->link_port() != 0; }));
    }

    void set_relay_url(std::string url) {
        store::lock_store(*settings)->provider.relay_url = std::move(url);
    }

    std::string room_of(const PhoneKeyPair& phone) const { return phone_room(phone, pc); }

    void start_bridge(std::string url, std::string room, RelayOptions options = quick()) {
        aborts.emplace_back();
        spawn_relay_bridge(runtime.executor(), std::move(url), std::move(room), link,
                           std::move(options), aborts.back());
    }

    // One supervisor pass on the runtime, waited for.
    void pass() {
        if (!supervisor) supervisor = std::make_unique<RelaySupervisor>(settings, link, quick());
        auto done = asio::co_spawn(runtime.executor(), supervisor->pass(), asio::use_future);
        done.get();
    }

    // A phone that joins its room on the relay and passes the handshake.
    std::unique_ptr<FakePhone> through_relay(const FakeRelay& relay, const PhoneKeyPair& keys,
                                             const std::string& id) {
        auto phone = std::make_unique<FakePhone>(relay.port(), keys);
        phone->via_relay(room_of(keys));
        auto up = phone->connect();
        EXPECT_TRUE(up) << up.error();
        auto welcome = phone->handshake(hello_as(id), pc.public_b64());
        EXPECT_TRUE(welcome) << welcome.error();
        // Its first frame proves it, as a phone does right after its WELCOME; the answer comes
        // after the device list.
        EXPECT_TRUE(phone->send_frame(wire_frame_to_json(
            new_wire_frame(id, kPcId, MsgKind::Ping, std::nullopt, json::Value(json::Object{})))));
        return phone;
    }

    // Options whose session ends are recorded in a new log that lives as long as the test.
    std::pair<RelayOptions, SessionLog*> logged() {
        SessionLog* log = &logs.emplace_back();
        RelayOptions options = quick();
        options.on_session_end = [log](const std::string& error, int delay) {
            log->add(error, delay);
        };
        return {std::move(options), log};
    }

    RouterMessage routed() {
        auto next = test_support::run_async(router_inbox->receive());
        EXPECT_TRUE(next);
        return next ? std::move(*next) : RouterMessage{};
    }

    // Declared before the runtime's tasks can use them; the destructor stops those tasks first.
    FakeRelay relay;
    FakeRelay other;
    std::deque<SessionLog> logs;
    async::Runtime runtime{2};
    std::unique_ptr<RelaySupervisor> supervisor;
    std::vector<async::CancelToken> aborts;
};

TEST(RelayRoomTest, BothEndsDeriveTheSameRoom) {
    const PhoneKeyPair pc = PhoneKeyPair::generate();
    const PhoneKeyPair phone = PhoneKeyPair::generate();
    auto room = relay_room_id(pc.secret, phone.public_key);
    ASSERT_TRUE(room) << room.error();
    EXPECT_EQ(room->size(), 43u);
    EXPECT_EQ(*room, phone_room(phone, pc));
    EXPECT_NE(*room, *relay_room_id(pc.secret, PhoneKeyPair::generate().public_key));
    // The protocol document's vector: static secrets counting upwards from 0x21 (PC) and 0x61.
    test_support::Key32 pc_secret{};
    test_support::Key32 phone_secret{};
    for (std::uint8_t i = 0; i < 32; ++i) {
        pc_secret[i] = static_cast<std::uint8_t>(0x21 + i);
        phone_secret[i] = static_cast<std::uint8_t>(0x61 + i);
    }
    const auto phone_public = PhoneKeyPair::from_secret(phone_secret).public_key;
    const auto vector_room = relay_room_id(pc_secret, phone_public);
    EXPECT_EQ(vector_room.value_or(vector_room.error()),
              "JGx1OCN5nslnbh63nCyPNMpNkST2la-nVNNwAIvra9U");
    // A point of small order would make the room independent of the PC's secret.
    const std::array<std::uint8_t, 32> zero{};
    EXPECT_FALSE(relay_room_id(pc.secret, zero));
}

TEST(RelayUrlTest, EndpointsBridgeUrlsAndRedaction) {
    struct Case {
        std::string url;
        std::optional<RelayEndpoint> endpoint;
        std::string error;
    };
    const Case cases[] = {
        {"ws://127.0.0.1:9000?room=abc", RelayEndpoint{false, "127.0.0.1", "9000", "/?room=abc"}},
        {"wss://relay.example/v1?room=abc",
         RelayEndpoint{true, "relay.example", "443", "/v1?room=abc"}},
        {"WS://relay.example", RelayEndpoint{false, "relay.example", "80", "/"}},
        {"ws://[::1]:81/r#frag", RelayEndpoint{false, "::1", "81", "/r"}},
        {"http://relay.example", std::nullopt, R"(relay URL must begin with "ws://" or "wss://")"},
        {"relay.example", std::nullopt, R"(relay URL must begin with "ws://" or "wss://")"},
        {"ws://", std::nullopt, "relay URL has no host"},
        {"ws://:80/", std::nullopt, "relay URL has no host"},
        {"ws://relay.example:0", std::nullopt, "relay URL has an invalid port"},
        {"ws://relay.example:65536", std::nullopt, "relay URL has an invalid port"},
        {"ws://relay.example:+80", std::nullopt, "relay URL has an invalid port"},
        {"ws://[::1", std::nullopt, "relay URL has an invalid host"},
        {"ws://user:secret@relay.example", std::nullopt,
         "relay URL must not carry a user name or password"},
        {"ws://relay.example/a b", std::nullopt, "relay URL contains blanks or control characters"},
        {"ws://relay.example/\r\nX: y", std::nullopt,
         "relay URL contains blanks or control characters"},
    };
    for (const Case& c : cases) {
        auto parsed_url = parse_relay_url(c.url);
        if (c.endpoint) {
            ASSERT_TRUE(parsed_url) << c.url << ": " << parsed_url.error();
            EXPECT_EQ(parsed_url->tls, c.endpoint->tls) << c.url;
            EXPECT_EQ(parsed_url->host, c.endpoint->host) << c.url;
            EXPECT_EQ(parsed_url->port, c.endpoint->port) << c.url;
            EXPECT_EQ(parsed_url->target, c.endpoint->target) << c.url;
        } else {
            ASSERT_FALSE(parsed_url) << c.url;
            EXPECT_EQ(parsed_url.error(), c.error) << c.url;
        }
    }

    EXPECT_EQ(relay_bridge_url("wss://relay.example/v1", "R"), "wss://relay.example/v1?room=R");
    // A query of its own gets a second "?", as the URL is joined as it is.
    EXPECT_EQ(relay_bridge_url("wss://relay.example/v1?k=1", "R"),
              "wss://relay.example/v1?k=1?room=R");

    EXPECT_EQ(redacted_relay_url("wss://relay.example/v1"), "wss://relay.example/v1");
    EXPECT_EQ(redacted_relay_url("wss://me:pw@relay.example/v1?key=s3cret"),
              "wss://[redacted]@relay.example/v1?[redacted]");
    EXPECT_EQ(redacted_relay_url("ws://relay.example?key=s3cret"), "ws://relay.example?[redacted]");

    const std::pair<int, int> delays[] = {{2, 4}, {4, 8}, {16, 32}, {32, 60}, {60, 60}};
    for (auto [before, after] : delays)
        EXPECT_EQ(next_relay_delay(before), after) << before;
}

TEST_F(RelayTest, PairedPhoneReachesThePcThroughTheRelayAndAStrangerIsRefused) {
    start_link_server();
    const PhoneKeyPair keys = PhoneKeyPair::generate();
    pair(keys, "phone-1");
    set_relay_url("  " + relay.url() + "\t ");
    pass();

    // The URL is used without its blanks, with the room of this PC and phone.
    ASSERT_TRUE(eventually([&] { return relay.upgrades() == 1; }));
    EXPECT_EQ(relay.targets().front(), "/?room=" + room_of(keys));

    auto phone = through_relay(relay, keys, "phone-1");
    ASSERT_TRUE(eventually([&] { return link->connected_device("phone-1").has_value(); }));
    // Sealed frames both ways: the device list comes unasked, a ping is answered.
    EXPECT_EQ(parsed(phone->read_frame())["type"], "devices.roster");
    ASSERT_TRUE(phone->send_frame(wire_frame_to_json(new_wire_frame(
        "phone-1", kPcId, MsgKind::Ping, std::nullopt, json::Value(json::Object{})))));
    auto pong = parsed(phone->read_frame());
    EXPECT_EQ(pong["type"], "ping");
    EXPECT_EQ(pong["from"], kPcId);
    ASSERT_TRUE(phone->send_frame(wire_frame_to_json(new_wire_frame(
        "phone-1", kPcId, MsgKind::TaskRequest, "t1", json::Value(json::Object{})))));
    EXPECT_EQ(routed().device_id, "phone-1");

    // Everything the PC sent through the relay was binary; nothing went out in plain text.
    for (const auto& message : relay.received()) {
        if (message.data.find("WELCOME") != std::string::npos) continue;
        if (message.data.find(R"("n":)") == std::string::npos) continue;
        EXPECT_FALSE(message.text);
        EXPECT_EQ(message.data.find("devices.roster"), std::string::npos);
    }

    // Another key in that room meets the link server's own admission.
    (void)phone->send_close();
    ASSERT_TRUE(eventually([&] { return !link->connected_device("phone-1").has_value(); }));
    FakePhone stranger(relay.port());
    stranger.via_relay(room_of(keys));
    ASSERT_TRUE(stranger.connect());
    auto refused = stranger.handshake(hello_as("phone-2"), pc.public_b64());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "answer: " + std::string(kUnknownDeviceFrame));
    EXPECT_TRUE(store::list_paired(*settings).size() == 1u);
}

TEST_F(RelayTest, BridgeReconnectsAfterTheRelayDropsAndThePhoneSessionEndsWithIt) {
    start_link_server();
    const PhoneKeyPair keys = PhoneKeyPair::generate();
    pair(keys, "phone-1");
    auto [options, log] = logged();
    start_bridge(relay.url(), room_of(keys), options);

    const std::pair<FakeRelay::Drop, bool> drops[] = {{FakeRelay::Drop::Close, true},
                                                      {FakeRelay::Drop::Eof, true},
                                                      {FakeRelay::Drop::Reset, false}};
    // The bridge's next connection; the phones' own connections count too.
    std::size_t bridge_upgrade = 1;
    for (auto [how, clean] : drops) {
        SCOPED_TRACE(static_cast<int>(how));
        ASSERT_TRUE(eventually([&] { return relay.upgrades() == bridge_upgrade; }));
        auto phone = through_relay(relay, keys, "phone-1");
        ASSERT_TRUE(eventually([&] { return link->connected_device("phone-1").has_value(); }));
        EXPECT_EQ(parsed(phone->read_frame())["type"], "devices.roster");

        const std::size_t ends = log->ends().size();
        bridge_upgrade = relay.upgrades() + 1;
        relay.drop_all(how);
        ASSERT_TRUE(eventually([&] { return log->ends().size() == ends + 1; }));
        const auto end = log->ends().back();
        if (clean) {
            EXPECT_EQ(end, (SessionLog::End{"", 2}));
        } else {
            EXPECT_EQ(end.error.rfind("relay recv: ", 0), 0u) << end.error;
            EXPECT_EQ(end.delay, 4);
        }
        // The loopback connection closed with the relay connection, whatever the end.
        EXPECT_TRUE(eventually([&] { return !link->connected_device("phone-1").has_value(); }));
    }
    ASSERT_TRUE(eventually([&] { return relay.upgrades() == bridge_upgrade; }));
    auto phone = through_relay(relay, keys, "phone-1");
    EXPECT_EQ(parsed(phone->read_frame())["type"], "devices.roster");
}

TEST_F(RelayTest, BackOffDoublesAfterFailuresAndRestartsAfterACleanEnd) {
    relay.set_refusing(true);
    SessionLog* log = &logs.emplace_back();
    RelayOptions options = quick();
    // The relay's behaviour changes between sessions, while the bridge waits.
    options.on_session_end = [log, relay = &relay](const std::string& error, int delay) {
        log->add(error, delay);
        const std::size_t count = log->ends().size();
        if (count == 3) relay->set_refusing(false);
        if (count == 4) relay->set_refusing(true);
    };
    start_bridge(relay.url(), "room", options);
    ASSERT_TRUE(eventually([&] { return relay.upgrades() == 1; }));
    relay.drop_all(FakeRelay::Drop::Close);
    ASSERT_TRUE(eventually([&] { return log->ends().size() >= 6; }));

    const auto ends = log->ends();
    const int expected_delays[] = {4, 8, 16, 2, 4, 8};
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(ends[i].delay, expected_delays[i]) << i;
        if (i == 3) {
            EXPECT_EQ(ends[i].error, "") << i;
        } else {
            EXPECT_EQ(ends[i].error.rfind("relay connect failed: ", 0), 0u) << ends[i].error;
        }
    }
}

TEST_F(RelayTest, UnusableUrlsFailTheirSessionsWithTheCause) {
    const std::string tls_to_plain = "wss://127.0.0.1:" + std::to_string(relay.port());
    const std::pair<std::string, std::string> cases[] = {
        {"http://relay.example/v1",
         R"(relay connect failed: relay URL must begin with "ws://" or "wss://")"},
        {"ws://me:pw@127.0.0.1:1",
         "relay connect failed: relay URL must not carry a user name or password"},
        // TLS is really spoken: a plain server fails the TLS handshake.
        {tls_to_plain, ""},
    };
    for (const auto& [url, error] : cases) {
        auto [options, log] = logged();
        start_bridge(url, "room", options);
        ASSERT_TRUE(eventually([&] { return !log->ends().empty(); })) << url;
        const auto first = log->ends().front();
        if (!error.empty()) {
            EXPECT_EQ(first.error, error);
        } else {
            EXPECT_EQ(first.error.rfind("relay connect failed: ", 0), 0u) << first.error;
        }
        EXPECT_EQ(first.delay, 4) << url;
        aborts.back().cancel();
    }
    EXPECT_EQ(relay.upgrades(), 0u);
}

TEST_F(RelayTest, RelayMessagesDriveTheLocalBridge) {
    // A stand-in for the link server records what the bridge forwards over loopback.
    FakeRelay& local = other;
    start_bridge(relay.url(), "R");
    ASSERT_TRUE(eventually([&] { return relay.open_connections() == 1; }));
    auto local_texts = [&] {
        std::vector<std::string> texts;
        for (const auto& m : local.received())
            if (m.text) texts.push_back(m.data);
        return texts;
    };

    link->set_link_port(local.port());
    // A binary message before any state text opens the local bridge; bad UTF-8 is replaced.
    relay.send_to_room("R", std::string("\x80ok"), false);
    ASSERT_TRUE(eventually([&] { return local_texts().size() == 1; }));
    EXPECT_EQ(local_texts().front(), "\xEF\xBF\xBDok");
    EXPECT_EQ(local.upgrades(), 1u);

    // Markers with a blank, and other texts, change nothing.
    relay.send_to_room("R", R"({"state": "up"})", true);
    relay.send_to_room("R", R"({"hello":1})", true);
    relay.send_to_room("R", "second", false);
    ASSERT_TRUE(eventually([&] { return local_texts().size() == 2; }));
    EXPECT_EQ(local.upgrades(), 1u);

    // The link server's texts go to the relay as binary; its binary messages go nowhere.
    local.send_to_room("", "binary from server", false);
    local.send_to_room("", "text from server", true);
    auto from_pc = [&](std::string_view data) {
        for (const auto& m : relay.received())
            if (m.data == data) return std::optional<bool>(m.text);
        return std::optional<bool>();
    };
    ASSERT_TRUE(eventually([&] { return from_pc("text from server").has_value(); }));
    EXPECT_EQ(from_pc("text from server"), std::optional<bool>(false));
    EXPECT_FALSE(from_pc("binary from server"));

    // A state-up text (within a longer text) replaces the local connection.
    relay.send_to_room("R", R"({"room":"R","state":"up","peers":2})", true);
    ASSERT_TRUE(eventually([&] { return local.upgrades() == 2 && local.open_connections() == 1; }));
    // State-down closes it; the relay connection stays.
    relay.send_to_room("R", R"({"state":"down"})", true);
    ASSERT_TRUE(eventually([&] { return local.open_connections() == 0; }));
    EXPECT_EQ(relay.open_connections(), 1u);
    EXPECT_EQ(relay.upgrades(), 1u);
}

TEST_F(RelayTest, SupervisorFollowsThePairedListAndTheUrlSetting) {
    FakeRelay& first = relay;
    FakeRelay& second = other;
    const PhoneKeyPair a = PhoneKeyPair::generate();
    const PhoneKeyPair b = PhoneKeyPair::generate();
    pair(a, "phone-a");
    // The credential store blocks: no pass may call it on a runtime thread.
    secrets->forbid_threads([executor = runtime.executor()] {
        return executor.target<asio::io_context::executor_type>()->running_in_this_thread();
    });

    // The relay is off while the URL is blank.
    set_relay_url(" \t ");
    pass();
    EXPECT_TRUE(supervisor->bridged_keys().empty());

    set_relay_url(first.url());
    pass();
    EXPECT_EQ(supervisor->bridged_keys(), std::vector<std::string>{a.public_b64()});
    ASSERT_TRUE(eventually([&] { return first.upgrades() == 1; }));

    // A new URL is used by bridges started afterwards only; a key whose record appears twice has
    // one bridge, and a key that is not 32 bytes has none.
    set_relay_url(second.url());
    pair(b, "phone-b");
    pair(b, "phone-b-again");
    {
        auto data = store::lock_store(*settings);
        const std::array<std::uint8_t, 31> short_key{};
        data->paired.push_back(store::PairedDevice{
            .device_id = "short",
            .pubkey_b64 = test_support::phone_base64(short_key.data(), short_key.size()),
            .paired_at = 1});
    }
    pass();
    auto keys = supervisor->bridged_keys();
    std::vector<std::string> expected{a.public_b64(), b.public_b64()};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(keys, expected);
    ASSERT_TRUE(eventually([&] { return second.upgrades() == 1; }));
    EXPECT_EQ(second.targets().front(), "/?room=" + room_of(b));
    EXPECT_EQ(first.upgrades(), 1u);
    EXPECT_EQ(first.open_connections(), 1u);

    // Unpairing stops that bridge; clearing the URL stops them all.
    {
        auto data = store::lock_store(*settings);
        std::erase_if(data->paired, [&](const auto& d) { return d.pubkey_b64 == a.public_b64(); });
    }
    pass();
    EXPECT_EQ(supervisor->bridged_keys(), std::vector<std::string>{b.public_b64()});
    ASSERT_TRUE(eventually([&] { return first.open_connections() == 0; }));
    set_relay_url("");
    pass();
    EXPECT_TRUE(supervisor->bridged_keys().empty());
    ASSERT_TRUE(eventually([&] { return second.open_connections() == 0; }));
    EXPECT_GT(secrets->calls(), 0);
    EXPECT_EQ(secrets->calls_where_forbidden(), 0);
}

// The key stays missing until the next start, so it is reported once, not on every pass. The
// logger is process-wide: this test owns it (every test runs in a process of its own).
TEST_F(RelayTest, NoBridgeStartsWithoutTheDeviceSecretAndThatIsLoggedOnce) {
    const auto logs = temp.path() / "logs";
    auto guard = log::start_logging(logs);
    ASSERT_TRUE(guard) << guard.error();
    secrets->set_mode(fakes::FakeSecretStore::Mode::Absent);
    pair(PhoneKeyPair::generate(), "phone-1");
    set_relay_url(relay.url());
    pass();
    pass();
    pass();
    EXPECT_TRUE(supervisor->bridged_keys().empty());
    EXPECT_EQ(relay.upgrades(), 0u);
    guard->release();
    int missing = 0;
    for (const auto& entry : std::filesystem::directory_iterator(logs))
        for (const auto& line : test_support::read_lines(entry.path()))
            missing += line.ends_with(
                " ERROR yelt_desktop::store: device static secret "
                "missing/invalid — link auth will fail");
    EXPECT_EQ(missing, 1);
}

// A relayed phone that stops reading (an app put in the background; the relay passes its
// back-pressure on) holds no more of the PC than a local one: its pongs stop at the bound, and
// its session is closed after the stall limit.
TEST_F(RelayTest, PingsToARelayedPhoneThatStopsReadingStayWithinTheBoundAndItsSessionCloses) {
    if (!test_support::measuring_here()) return;
    LinkServerOptions server;
    server.stall_limit = std::chrono::seconds(1);
    start_link_server(server);
    const PhoneKeyPair keys = PhoneKeyPair::generate();
    pair(keys, "phone-1");
    RelayOptions options = quick();
    options.stall_limit = std::chrono::seconds(1);
    start_bridge(relay.url(), room_of(keys), options);
    ASSERT_TRUE(eventually([&] { return relay.upgrades() == 1; }));
    relay.keep_received(false);
    auto phone = through_relay(relay, keys, "phone-1");
    ASSERT_TRUE(eventually([&] { return link->connected_device("phone-1").has_value(); }));

    const std::uint64_t before = test_support::resident_bytes();
    test_support::PeakResidentMemory peak;
    const std::string ping = wire_frame_to_json(
        new_wire_frame("phone-1", kPcId, MsgKind::Ping, std::nullopt, json::Value(json::Object{})));
    // On a fast machine the stall limit can pass before the last ping is written: the session is
    // closed, with the phone's relay connection, and the phone's next write fails. That ends the
    // flood as the phone would see it.
    for (int i = 0; i < 100'000; ++i)
        if (!phone->send_frame(ping)) break;
    EXPECT_TRUE(eventually([&] { return !link->connected_device("phone-1").has_value(); },
                           std::chrono::seconds(30)));
    const std::uint64_t highest = peak.stop();
    // What stays is the session's queue and the bridge's (4 MiB of text each) and the session's
    // memory of 100,000 nonces: some 11-13 MiB. Under the address sanitizer every small block
    // carries a header and a red zone, so the bound is wider there. (Without the bounds every pong
    // piles up in the bridge and stays.)
#if defined(__SANITIZE_ADDRESS__)
    constexpr std::uint64_t kBound = 30u * 1024 * 1024;
#else
    constexpr std::uint64_t kBound = 16u * 1024 * 1024;
#endif
    EXPECT_LT(highest - std::min(highest, before), kBound)
        << "before " << before << ", highest " << highest;
}

// A share to a relayed phone that stops reading waits for room as it would for a local phone:
// it never completes, holds a bounded amount of memory, and the task's cancel ends it at once.
TEST_F(RelayTest, AShareToARelayedPhoneThatStopsReadingIsBoundedAndCancelledAtOnce) {
    if (!test_support::measuring_here()) return;
    start_link_server();
    const PhoneKeyPair keys = PhoneKeyPair::generate();
    pair(keys, "phone-1");
    start_bridge(relay.url(), room_of(keys));
    ASSERT_TRUE(eventually([&] { return relay.upgrades() == 1; }));
    relay.keep_received(false);
    auto phone = through_relay(relay, keys, "phone-1");
    ASSERT_TRUE(eventually([&] { return link->connected_device("phone-1").has_value(); }));

    const std::uint64_t before = test_support::resident_bytes();
    test_support::PeakResidentMemory peak;
    async::CancelToken cancel;
    auto pieces = std::make_shared<std::atomic<std::size_t>>(0);
    auto ended = asio::co_spawn(
        runtime.executor(), share(link, "phone-1", 64u << 20, cancel, pieces), asio::use_future);
    // The share stops making progress once everything between it and the phone is full.
    std::size_t seen = pieces->load();
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        if (pieces->load() == seen) break;
        seen = pieces->load();
    }
    EXPECT_EQ(ended.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
        << "the share ended before the cancel: " << ended.get();
    EXPECT_LT(seen * 49'152u, 64u << 20);
    const auto cancelled_at = std::chrono::steady_clock::now();
    cancel.cancel();
    ASSERT_EQ(ended.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, std::chrono::seconds(1));
    EXPECT_EQ(ended.get(), "cancelled");
    const std::uint64_t highest = peak.stop();
    EXPECT_LT(highest - std::min(highest, before), 32u * 1024 * 1024)
        << "before " << before << ", highest " << highest;
}

// Without a cancel, the share ends with the usual failure once the stall limit has closed the
// phone's session, and the relay connection that carried it is closed too.
TEST_F(RelayTest, AShareToARelayedPhoneThatStopsReadingFailsAfterTheStallLimit) {
    LinkServerOptions server;
    server.stall_limit = std::chrono::seconds(1);
    start_link_server(server);
    const PhoneKeyPair keys = PhoneKeyPair::generate();
    pair(keys, "phone-1");
    auto [options, log] = logged();
    options.stall_limit = std::chrono::seconds(1);
    start_bridge(relay.url(), room_of(keys), options);
    ASSERT_TRUE(eventually([&] { return relay.upgrades() == 1; }));
    relay.keep_received(false);
    auto phone = through_relay(relay, keys, "phone-1");
    ASSERT_TRUE(eventually([&] { return link->connected_device("phone-1").has_value(); }));

    auto pieces = std::make_shared<std::atomic<std::size_t>>(0);
    auto ended = asio::co_spawn(runtime.executor(), share(link, "phone-1", 64u << 20, {}, pieces),
                                asio::use_future);
    ASSERT_EQ(ended.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const std::string end = ended.get();
    EXPECT_TRUE(end == kPeerConnectionClosed || end == not_connected_error("phone-1")) << end;
    EXPECT_LT(pieces->load() * 49'152u, 64u << 20);
    // Whichever watch saw it first, the relay connection of the stalled phone ends too.
    ASSERT_TRUE(eventually([&] { return !log->ends().empty(); }));
}

// A relay that sends faster than the link server reads is read no faster than that: while the
// link server reads nothing, the flood is held back at the relay; once it reads again, everything
// arrives, and the PC's memory stays bounded throughout.
TEST_F(RelayTest, ARelayThatFloodsIsReadNoFasterThanTheLinkServerTakesItsMessages) {
    if (!test_support::measuring_here()) return;
    // A stand-in for the link server, which can stop reading.
    FakeRelay& local = other;
    local.keep_received(false);
    link->set_link_port(local.port());
    start_bridge(relay.url(), "R");
    ASSERT_TRUE(eventually([&] { return relay.open_connections() == 1; }));
    relay.send_to_room("R", "open", false);
    ASSERT_TRUE(eventually([&] { return local.received_count() == 1; }));

    constexpr std::size_t kMessages = 100;
    const std::uint64_t before = test_support::resident_bytes();
    test_support::PeakResidentMemory peak;
    local.pause_reading(true);
    relay.flood("R", 1u << 20, kMessages);
    std::size_t held = 0;
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        if (relay.flooded() == held) break;
        held = relay.flooded();
    }
    EXPECT_LT(held, 64u) << "messages of 1 MiB taken while the link server read nothing";
    RecordProperty("flood_messages_held_back_at", std::to_string(held));
    local.pause_reading(false);
    EXPECT_TRUE(eventually([&] { return local.received_count() == kMessages + 1; },
                           std::chrono::seconds(180)))
        << local.received_count();
    const std::uint64_t highest = peak.stop();
    EXPECT_LT(highest - std::min(highest, before), 32u * 1024 * 1024)
        << "before " << before << ", highest " << highest;
}

}  // namespace
}  // namespace yelt::link

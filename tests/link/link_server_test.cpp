/*
 * Drives the link server end to end over loopback with fake phones. It covers pairing with a
 * one-use token, coming back with a pinned key, refusal of bad hellos, device rosters and the page
 * event, dropping of replayed or foreign envelopes, the hello time limit, a device key that
 * appears mid-run, the order of device log lines, and passing over a busy port. Each test uses the
 * fixture's start, pair and connected helpers and then watches what the server hands on: frames to
 * the phone, messages in router_inbox, replies to register_waiter, entries in the settings store
 * and page events.
 */
#include "link/link_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/logging.hpp"
#include "common/runtime.hpp"
#include "link/link_server_fixture.hpp"
#include "link/paired_store.hpp"
#include "link/wire_frame.hpp"
#include "store/pairing.hpp"
#include "store/secrets.hpp"
#include "support/run_async.hpp"

namespace yelt::link {
namespace {

using test::eventually;
using test::hello_as;
using test::kPcId;
using test_support::FakePhone;
using test_support::HelloOptions;
using test_support::PhoneKeyPair;

// Tests compare the refusal frame byte for byte, so any change to its wording or field order
// breaks them.
constexpr std::string_view kUnknownDeviceFrame =
    R"({"code":"unauthorized","message":"unknown device and no valid pairing token","type":"ERROR"})";

// Builds a frame the way a phone sends it, always addressed to kPcId. The default payload is an
// empty object, which is also what the ping test expects to get back.
std::string phone_frame(std::string_view from, MsgKind kind, std::optional<std::string> task_id,
                        json::Value payload = json::Value(json::Object{})) {
    return wire_frame_to_json(
        new_wire_frame(from, kPcId, kind, std::move(task_id), std::move(payload)));
}

// A read error becomes an object with a "read error" key, so a failing EXPECT prints the cause.
// Parsing with exceptions off yields a discarded value for malformed text, which fails the
// comparison instead of aborting the test.
nlohmann::json parsed(const std::expected<std::string, std::string>& text) {
    if (!text) return nlohmann::json{{"read error", text.error()}};
    return nlohmann::json::parse(*text, nullptr, false);
}

// The next frame that is not a device list (those follow every change of the connected devices).
nlohmann::json next_besides_rosters(FakePhone& phone) {
    // The loop has no bound of its own. A read error also ends it, because the error object's
    // "type" is null and not a roster.
    for (;;) {
        auto frame = parsed(phone.read_frame());
        if (frame["type"] != "devices.roster") return frame;
    }
}

// take blocks on the router channel through run_async and yields async::Closed once that channel
// ends.
class LinkServerTest : public test::LinkServerFixture {
  protected:
    template <typename T>
    static std::expected<T, async::Closed> take(async::UnboundedReceiver<T>& receiver) {
        return test_support::run_async(receiver.receive());
    }

    std::string pc_public() const { return pc.public_b64(); }
};

TEST_F(LinkServerTest, PhonePairsWithTheTokenThenComesBackWithItsPinnedKey) {
    start();
    const PhoneKeyPair keys = PhoneKeyPair::generate();
    const std::string token = issue_token();
    FakePhone phone(link->link_port(), keys);
    ASSERT_TRUE(phone.connect());
    auto welcome = phone.handshake(hello_as("phone-1", token), pc_public());
    ASSERT_TRUE(welcome) << welcome.error();
    EXPECT_TRUE(phone.token_in_keys());
    // rfind with position 0 is a starts-with check: the WELCOME must open with type, then the PC's
    // static public key, then the ephemeral key field, in that order.
    EXPECT_EQ(welcome->rfind(R"({"type":"WELCOME","device_pubkey":")" + pc_public() +
                                 R"(","ephemeral_pubkey":")",
                             0),
              0u)
        << *welcome;
    EXPECT_EQ(parsed(*welcome)["device_id"], kPcId);
    EXPECT_EQ(parsed(*welcome)["device_name"], test::kPcName);

    // Pairing pins the phone's public key together with the id, name and type from its hello.
    auto pinned = store::find_paired_device(*settings, keys.public_b64());
    ASSERT_TRUE(pinned);
    EXPECT_EQ(pinned->device_id, "phone-1");
    EXPECT_EQ(pinned->name, "Slate");
    EXPECT_EQ(pinned->device_type, "phone");

    // The device list comes first, unasked; then a ping is answered by the session's writer.
    auto roster = parsed(phone.read_frame());
    EXPECT_EQ(roster["type"], "devices.roster");
    EXPECT_EQ(roster["to"], "phone-1");
    EXPECT_EQ(roster["payload"], nlohmann::json::parse(R"({"devices":[]})"));
    ASSERT_TRUE(phone.send_frame(phone_frame("phone-1", MsgKind::Ping, std::nullopt)));
    auto pong = parsed(phone.read_frame());
    EXPECT_EQ(pong["type"], "ping");
    EXPECT_EQ(pong["from"], kPcId);
    EXPECT_EQ(pong["payload"], nlohmann::json::object());
    EXPECT_TRUE(pong["task_id"].is_null());

    // A reply reaches the task that waits for it; a task request goes to the router.
    auto waiter = link->register_waiter(MsgKind::ActionResult, "t1", "phone-1");
    ASSERT_TRUE(phone.send_frame(phone_frame("phone-1", MsgKind::ActionResult, "t1",
                                             json::Value(json::Object{{"ok", true}}))));
    auto reply = test_support::run_async(std::move(waiter).receive());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->payload, json::Value(json::Object{{"ok", true}}));
    // The frame claims another sender, yet the routed message carries "phone-1": the server takes
    // the device id from the session, not from the frame's "from" field.
    ASSERT_TRUE(phone.send_frame(phone_frame("forged-sender", MsgKind::TaskRequest, "t2")));
    auto routed = take(*router_inbox);
    ASSERT_TRUE(routed);
    EXPECT_EQ(routed->device_id, "phone-1");
    EXPECT_EQ(routed->frame.type, MsgKind::TaskRequest);

    // The pinned key comes back without a token and replaces the open session at its first
    // frame.
    FakePhone again(link->link_port(), keys);
    ASSERT_TRUE(again.connect());
    ASSERT_TRUE(again.handshake(hello_as("phone-1"), pc_public()));
    EXPECT_FALSE(again.token_in_keys());
    ASSERT_TRUE(again.send_frame(phone_frame("phone-1", MsgKind::Ping, std::nullopt)));
    EXPECT_NE(phone.wait_closed(), "timeout");
    EXPECT_EQ(parsed(again.read_frame())["type"], "devices.roster");
    EXPECT_EQ(next_besides_rosters(again)["type"], "ping");
    // Coming back does not add a second paired entry.
    EXPECT_EQ(store::list_paired(*settings).size(), 1u);

    // The token was used up by the first phone.
    FakePhone thief(link->link_port());
    ASSERT_TRUE(thief.connect());
    // The token was consumed by the first pairing, so reusing it gets the same refusal as an
    // unknown device.
    auto refused = thief.handshake(hello_as("phone-2", token), pc_public());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "answer: " + std::string(kUnknownDeviceFrame));
    EXPECT_NE(thief.wait_closed(), "timeout");
}

TEST_F(LinkServerTest, RefusesWrongTokensUnknownKeysAndAnotherKeysDeviceId) {
    start();
    const std::string token = issue_token();
    struct Case {
        const char* what;
        HelloOptions hello;
        std::optional<std::string> answer;  // none: closed without a frame
    };
    HelloOptions wrong_type = hello_as("x");
    // A lower-case "hello" type is not answered with an ERROR frame; the connection is simply
    // closed.
    wrong_type.type = "hello";
    HelloOptions proto_two = hello_as("x");
    proto_two.proto = 2;
    const Case cases[] = {
        {"wrong token", hello_as("x", token + "x"), std::string(kUnknownDeviceFrame)},
        {"no token", hello_as("x"), std::string(kUnknownDeviceFrame)},
        {"lower-case type", wrong_type, std::nullopt},
        {"protocol 2", proto_two,
         R"({"code":"unauthorized","message":"unsupported protocol version","type":"ERROR"})"},
    };
    for (const Case& c : cases) {
        FakePhone phone(link->link_port());
        ASSERT_TRUE(phone.connect()) << c.what;
        ASSERT_TRUE(phone.send_text(phone.hello_json(c.hello))) << c.what;
        auto answer = phone.read_text();
        if (c.answer) {
            // value_or(error) puts a read error into the comparison, so the failure message shows
            // it.
            EXPECT_EQ(answer.value_or(answer.error()), *c.answer) << c.what;
            EXPECT_NE(phone.wait_closed(), "timeout") << c.what;
        } else {
            ASSERT_FALSE(answer) << c.what;
            // The read must fail because the connection closed, not because the server stayed
            // silent.
            EXPECT_NE(answer.error(), "timeout") << c.what;
        }
    }
    // None of the refused hellos left a pinned device behind.
    EXPECT_TRUE(store::list_paired(*settings).empty());

    // A connected phone keeps its device id against another key, even one with a valid token,
    // once its first frame has proven it.
    const PhoneKeyPair owner = PhoneKeyPair::generate();
    pair(owner, "phone-1");
    auto first = connected(owner, hello_as("phone-1"));
    // The device list follows the registration of the session.
    EXPECT_EQ(parsed(first->read_frame())["type"], "devices.roster");
    ASSERT_TRUE(first->send_frame(phone_frame("phone-1", MsgKind::Ping, std::nullopt)));
    EXPECT_EQ(next_besides_rosters(*first)["type"], "ping");
    FakePhone intruder(link->link_port());
    ASSERT_TRUE(intruder.connect());
    // A valid token does not let a second key take over "phone-1" while the proven session holds
    // it. The owner's session stays registered with the owner's key and keeps answering pings.
    auto stolen = intruder.handshake(hello_as("phone-1", token), pc_public());
    ASSERT_FALSE(stolen);
    EXPECT_NE(stolen.error(), "timeout");
    EXPECT_EQ(link->connected_device("phone-1")->pubkey_b64, owner.public_b64());
    ASSERT_TRUE(first->send_frame(phone_frame("phone-1", MsgKind::Ping, std::nullopt)));
    EXPECT_EQ(next_besides_rosters(*first)["type"], "ping");
}

TEST_F(LinkServerTest, EveryDeviceHearsOfTheOthersAndThePageOfAll) {
    start();
    const PhoneKeyPair a_keys = PhoneKeyPair::generate();
    const PhoneKeyPair b_keys = PhoneKeyPair::generate();
    pair(a_keys, "phone-a");
    pair(b_keys, "phone-b");
    HelloOptions tablet = hello_as("phone-b");
    tablet.device_name = "Tab";
    tablet.device_type = "tablet";

    // A device is listed once its first frame has shown that it holds its key.
    auto a = connected(a_keys, hello_as("phone-a"));
    // A device is not listed to itself, so the first phone's roster is empty.
    EXPECT_EQ(parsed(a->read_frame())["payload"]["devices"], nlohmann::json::array());
    ASSERT_TRUE(a->send_frame(phone_frame("phone-a", MsgKind::Ping, std::nullopt)));
    EXPECT_EQ(parsed(a->read_frame())["type"], "ping");
    auto b = connected(b_keys, tablet);
    // The tablet's roster names phone-a as already connected.
    EXPECT_EQ(
        parsed(b->read_frame())["payload"]["devices"],
        nlohmann::json::parse(R"([{"device_id":"phone-a","device_type":"phone","name":"Slate"}])"));
    ASSERT_TRUE(b->send_frame(phone_frame("phone-b", MsgKind::Ping, std::nullopt)));
    EXPECT_EQ(parsed(b->read_frame())["type"], "ping");
    // The stored type counts, not the announced one.
    EXPECT_EQ(
        parsed(a->read_frame())["payload"]["devices"],
        nlohmann::json::parse(R"([{"device_id":"phone-b","device_type":"phone","name":"Tab"}])"));

    ASSERT_TRUE(b->send_close());
    EXPECT_EQ(parsed(a->read_frame())["payload"]["devices"], nlohmann::json::array());
    ASSERT_TRUE(eventually([&] { return !link->connected_device("phone-b"); }));

    // The page lists every paired device with its key and a connected flag: phone-a connected,
    // phone-b disconnected and shown with a different name than the "Tab" it announced.
    const std::string expected_page =
        R"([{"device_id":"phone-a","name":"Slate","pubkey_b64":")" + a_keys.public_b64() +
        R"(","connected":true,"device_type":"phone"},{"device_id":"phone-b","name":"Stored name",)"
        R"("pubkey_b64":")" +
        b_keys.public_b64() + R"(","connected":false,"device_type":"phone"}])";
    // Page events arrive asynchronously and several changes each emit one, so the test waits until
    // the last event has the expected payload.
    ASSERT_TRUE(eventually([&] {
        auto events = page->events();
        return !events.empty() && events.back().payload == expected_page;
    }));
    EXPECT_EQ(page->events().back().name, "devices://changed");

    // Unpairing closes the session.
    link->disconnect_device(a_keys.public_b64());
    EXPECT_NE(a->wait_closed(), "timeout");
    EXPECT_TRUE(eventually([&] { return !link->first_connected_device(); }));
}

TEST_F(LinkServerTest, ReplayedFramesAreDroppedAndTheSessionGoesOn) {
    start();
    const PhoneKeyPair keys = PhoneKeyPair::generate();
    pair(keys, "phone-1");
    auto phone = connected(keys, hello_as("phone-1"));
    // The envelope is sealed once and sent twice, so the second copy is a replay of the same
    // sealed text.
    const std::string request = test_support::phone_seal(
        phone->keys().client_to_server, phone_frame("phone-1", MsgKind::TaskRequest, "first"));
    ASSERT_TRUE(phone->send_text(request));
    ASSERT_TRUE(phone->send_text(request));
    // Envelopes sealed with the wrong key or not envelopes at all are skipped as well.
    ASSERT_TRUE(phone->send_text(
        test_support::phone_seal(phone->keys().server_to_client,
                                 phone_frame("phone-1", MsgKind::TaskRequest, "reflected"))));
    ASSERT_TRUE(phone->send_text("not an envelope"));
    ASSERT_TRUE(phone->send_binary("binary is ignored"));
    ASSERT_TRUE(phone->send_frame(phone_frame("phone-1", MsgKind::TaskRequest, "second")));
    // Only "first" and "second" may reach the router, in that order. Had any skipped message been
    // routed, the second take would return it and the task id check would fail.
    auto first = take(*router_inbox);
    auto second = take(*router_inbox);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->frame.task_id, "first");
    EXPECT_EQ(second->frame.task_id, "second");
}

TEST_F(LinkServerTest, AHandshakeEndsWhenTheHelloDoesNotComeInTime) {
    LinkServerOptions options = test::loopback();
    // A short limit keeps the test quick; the silent phone must be closed within it.
    options.hello_limit = std::chrono::milliseconds(300);
    start(options);
    FakePhone silent(link->link_port());
    ASSERT_TRUE(silent.connect());
    // Binary messages and pings do not extend the time limit.
    ASSERT_TRUE(silent.send_binary("x"));
    ASSERT_TRUE(silent.send_ping());
    EXPECT_NE(silent.wait_closed(), "timeout");
    const PhoneKeyPair keys = PhoneKeyPair::generate();
    pair(keys, "phone-1");
    std::unique_ptr<FakePhone> phone;
    // Each attempt builds a fresh FakePhone and retries until its connect succeeds.
    ASSERT_TRUE(eventually([&] {
        phone = std::make_unique<FakePhone>(link->link_port(), keys);
        return phone->connect().has_value();
    }));
    ASSERT_TRUE(phone->handshake(hello_as("phone-1"), pc_public()));
    EXPECT_EQ(parsed(phone->read_frame())["type"], "devices.roster");
}

TEST_F(LinkServerTest, WithoutTheStaticSecretNoDeviceIsWelcomedOrPinned) {
    // With the static secret absent, even a valid token gets a refusal, not a timeout, and nothing
    // is pinned.
    secrets->set_mode(fakes::FakeSecretStore::Mode::Absent);
    start();
    FakePhone phone(link->link_port());
    ASSERT_TRUE(phone.connect());
    auto answer = phone.handshake(hello_as("phone-1", issue_token()), pc_public());
    ASSERT_FALSE(answer);
    EXPECT_NE(answer.error(), "timeout");
    EXPECT_TRUE(store::list_paired(*settings).empty());
}

// A first run whose credential store was locked gets its device key mid-run, while paired phones
// try their handshakes on the server's threads: each is refused until then, and welcomed from then
// on under the one key that was made, the key the credential store keeps.
TEST_F(LinkServerTest, AKeyMadeMidRunServesEveryHandshakeFromThen) {
    // This test replaces the fixture's settings, router channel and link state with ones built
    // over a locked secret store. It does so before start() so the server runs on them.
    auto first_run = std::make_shared<fakes::FakeSecretStore>();
    first_run->set_mode(fakes::FakeSecretStore::Mode::Locked);
    auto loaded = store::load_store(temp.path() / "first-run", first_run, {});
    ASSERT_TRUE(loaded) << loaded.error();
    settings = *loaded;
    auto [sender, receiver] = async::make_unbounded<RouterMessage>();
    router_inbox = std::make_unique<RouterReceiver>(std::move(receiver));
    link = std::make_shared<LinkState>(page, settings, std::move(sender),
                                       [s = settings] { return store::store_device_id(*s); });
    std::vector<PhoneKeyPair> phones;
    for (int i = 0; i < 4; ++i) {
        phones.push_back(PhoneKeyPair::generate());
        pair(phones.back(), "phone-" + std::to_string(i));
    }
    start();

    std::atomic<int> refused{0};
    std::vector<std::string> welcomed(phones.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < phones.size(); ++i) {
        // Each phone thread keeps retrying for up to 20 seconds until it gets a WELCOME. Every
        // other answer, including a read error, counts as a refusal.
        threads.emplace_back([&, i] {
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (std::chrono::steady_clock::now() < end) {
                FakePhone phone(link->link_port(), phones[i]);
                if (!phone.connect()) continue;
                if (!phone.send_text(phone.hello_json(hello_as("phone-" + std::to_string(i)))))
                    continue;
                auto answer = parsed(phone.read_text());
                if (answer.value("type", "") == "WELCOME") {
                    welcomed[i] = answer.value("device_pubkey", "");
                    return;
                }
                ++refused;
            }
        });
    }
    // Waiting for at least eight refusals ensures handshakes really ran while the key could not be
    // made, before the store unlocks.
    EXPECT_TRUE(eventually([&] { return refused.load() >= 8; }));
    first_run->answer_late(platform::SecretStore::LateAnswer::Unlocked);
    for (auto& thread : threads)
        thread.join();
    // Every WELCOME carried the same key the settings now report, and the credential store holds
    // the static secret entry, so only one key was made.
    const auto key = store::device_public_key_b64(*settings);
    ASSERT_TRUE(key);
    for (const auto& welcome : welcomed)
        EXPECT_EQ(welcome, *key);
    EXPECT_TRUE(first_run->entry(std::string(store::kStaticSecretAccount)));
}

// Device lines of the log: a phone that comes back while its old session is open logs
// "reconnected — replacing session", then "connected", and only then the old session's
// "disconnected"; a name with line breaks stays on its one line. The logger is process-wide: this
// test owns it (every test runs in a process of its own).
TEST_F(LinkServerTest, DeviceLinesComeInTheOrderOfTheEventsOneLineEach) {
    const auto logs = temp.path() / "logs";
    auto guard = log::start_logging(logs);
    ASSERT_TRUE(guard) << guard.error();
    start();
    const PhoneKeyPair keys = PhoneKeyPair::generate();
    pair(keys, "phone-1");
    HelloOptions hello = hello_as("phone-1");
    // The name holds a newline and a carriage return. The log must escape them as \n and \r so the
    // text after them cannot start a line of its own.
    hello.device_name = "Pix\n2025-01-31T00:00:00.000000Z ERROR forged\rel";
    // Twelve reconnects give thirteen sessions in all.
    constexpr int kReconnects = 12;
    std::vector<std::unique_ptr<FakePhone>> phones;
    for (int i = 0; i <= kReconnects; ++i) {
        phones.push_back(connected(keys, hello));
        // Its first frame shows that it holds the key: only then is it connected, and the old
        // session replaced.
        ASSERT_TRUE(phones[i]->send_frame(phone_frame("phone-1", MsgKind::Ping, std::nullopt)));
        if (i > 0) {
            EXPECT_NE(phones[i - 1]->wait_closed(), "timeout");
        }
    }
    // Dropping the phones closes every session. The runtime is stopped and the logging guard
    // released before the log files are read.
    phones.clear();
    ASSERT_TRUE(eventually([&] { return !link->first_connected_device(); }));
    runtime.stop();
    guard->release();

    const std::string device =
        "link: device 'Pix\\n2025-01-31T00:00:00.000000Z ERROR forged\\rel' "
        "(phone-1) ";
    std::vector<std::string> events;
    for (const auto& entry : std::filesystem::directory_iterator(logs)) {
        for (const auto& line : test_support::read_lines(entry.path())) {
            // Any line that contains "forged" must be the escaped INFO device line itself, never a
            // line the name managed to start.
            EXPECT_EQ(
                line.find("forged") == std::string::npos ||
                    line.find(" INFO yelt_desktop::link::server: " + device) != std::string::npos,
                true)
                << line;
            // Each event is the text after the device prefix, for example "connected".
            if (auto at = line.find(device); at != std::string::npos)
                events.push_back(line.substr(at + device.size()));
        }
    }
    // An old session may end before or after the next phone arrives, but never between a
    // "reconnected" and its "connected".
    ASSERT_FALSE(events.empty());
    // Every "reconnected" must be followed directly by its "connected". Each of the thirteen
    // sessions logs one "connected" and one "disconnected".
    EXPECT_EQ(events.front(), "connected");
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (events[i] != "reconnected — replacing session") continue;
        ASSERT_LT(i + 1, events.size());
        EXPECT_EQ(events[i + 1], "connected") << "line " << i;
    }
    EXPECT_EQ(std::count(events.begin(), events.end(), "reconnected — replacing session"),
              kReconnects);
    EXPECT_EQ(std::count(events.begin(), events.end(), "connected"), kReconnects + 1);
    EXPECT_EQ(std::count(events.begin(), events.end(), "disconnected"), kReconnects + 1);
}

TEST_F(LinkServerTest, ABusyPortOfTheRangeIsPassedOver) {
    asio::io_context io;
    // Binding port 0 on loopback lets the OS pick a free port, which this acceptor then keeps
    // busy.
    asio::ip::tcp::acceptor busy(io, {asio::ip::make_address("127.0.0.1"), 0});
    const auto taken = busy.local_endpoint().port();
    LinkServerOptions options = test::loopback();
    // The range is just the taken port, yet the server must still listen on another port and
    // accept a connection there.
    options.first_port = taken;
    options.last_port = taken;
    start(options);
    EXPECT_NE(link->link_port(), taken);
    FakePhone phone(link->link_port());
    EXPECT_TRUE(phone.connect());
}

}  // namespace
}  // namespace yelt::link

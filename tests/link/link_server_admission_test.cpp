// Who may take a device's place on the link: a new connection of a key that has a live session
// only once it has shown that it holds the key's secret (or the old session is found dead), one
// session per key whatever device ids it gives, and no peer can keep the phones out by holding
// connections open.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <expected>
#include <filesystem>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/cleanup.hpp"
#include "common/logging.hpp"
#include "common/runtime.hpp"
#include "link/link_server.hpp"
#include "link/link_server_fixture.hpp"
#include "link/paired_store.hpp"
#include "link/raw_peer.hpp"
#include "link/wire_frame.hpp"
#include "support/temp_dir.hpp"

namespace yelt::link {
namespace {

using test::eventually;
using test::has_session;
using test::hello_as;
using test::impostor_of;
using test::kPcId;
using test::pinged;
using test_support::FakePhone;
using test_support::HelloOptions;
using test_support::PhoneKeyPair;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::string ping_from(std::string_view device_id) {
    return wire_frame_to_json(
        new_wire_frame(device_id, kPcId, MsgKind::Ping, std::nullopt, json::Value(json::Object{})));
}

std::string type_of(const std::expected<std::string, std::string>& text) {
    if (!text) return "read error: " + text.error();
    auto parsed = nlohmann::json::parse(*text, nullptr, false);
    return parsed.is_object() ? parsed.value("type", "") : "not JSON: " + *text;
}

// The lines of the log files in `logs` that hold `text`.
std::vector<std::string> log_lines_with(const std::filesystem::path& logs, std::string_view text) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(logs))
        for (const auto& line : test_support::read_lines(entry.path()))
            if (line.find(text) != std::string::npos) found.push_back(line);
    return found;
}

// How many times a racing peer tries to take a phone's device id from it.
constexpr int kRaces = 10;

class LinkServerAdmissionTest : public test::LinkServerFixture {
  protected:
    std::unique_ptr<FakePhone> impostor(const PhoneKeyPair& real, std::string device_id) {
        return test::impostor_phone(link->link_port(), real, hello_as(std::move(device_id)),
                                    pc.public_b64());
    }

    std::size_t sessions() const { return link->connected_devices().size(); }

    // The server, with its log written where a racing peer's refusals are read back.
    void start_logged() {
        auto guard = log::start_logging(logs());
        ASSERT_TRUE(guard) << guard.error();
        log_.emplace(std::move(*guard));
        start();
    }
    std::filesystem::path logs() const { return temp.path() / "logs"; }

    // Races each of the phone's sessions, kRaces times: a peer from 127.0.0.2 that holds only
    // `racer`'s public key keeps an upgraded connection ready and, as soon as the phone's session
    // under `device_id` appears (unproven until its first frame, 20 ms after its WELCOME),
    // announces that id. Expects the peer refused at its HELLO and the phone in every time: its
    // first frame is answered, and on one try another one a second later. Then stops the server
    // (started by start_logged) and expects one line in the log for each refusal.
    void expect_every_race_lost(const PhoneKeyPair& phone_keys, const PhoneKeyPair& racer,
                                const std::string& device_id) {
        // The try whose phone is pinged again a second later. Its wait also starts a new second of
        // the log's budget for connections that end before their proof, which the other tries'
        // three lines each (two connections and a refusal) then never exceed.
        constexpr int kLongTry = 4;
        int in = 0;
        for (int t = 0; t < kRaces; ++t) {
            SCOPED_TRACE(t);
            auto peer = std::make_unique<FakePhone>(link->link_port(), impostor_of(racer));
            peer->from_address("127.0.0.2");
            ASSERT_TRUE(peer->connect());
            std::expected<std::string, std::string> peer_answer = std::unexpected("no HELLO sent");
            std::thread racing([&] {
                if (eventually([&] { return has_session(*link, device_id); }))
                    peer_answer = peer->handshake(hello_as(device_id), pc.public_b64());
            });
            auto phone = connected(phone_keys, hello_as(device_id));
            std::this_thread::sleep_for(milliseconds(20));
            bool answered = pinged(*phone, device_id);
            racing.join();
            if (t == kLongTry) {
                std::this_thread::sleep_for(milliseconds(1000));
                answered = answered && pinged(*phone, device_id);
            }
            EXPECT_TRUE(answered);
            if (answered) ++in;
            EXPECT_FALSE(peer_answer);
            if (!peer_answer) {
                EXPECT_NE(peer_answer.error(), "bad auth tag") << "refused at its HELLO";
            }
            const auto holder = link->connected_device(device_id);
            EXPECT_TRUE(holder && holder->pubkey_b64 == phone_keys.public_b64());
            ASSERT_TRUE(phone->send_close());
            ASSERT_TRUE(eventually([&] { return !has_session(*link, device_id); }));
        }
        EXPECT_EQ(in, kRaces);
        runtime.stop();
        log_->release();
        const auto refusals = log_lines_with(
            logs(), fmt::format(" ended: device id {} is held by another device", device_id));
        EXPECT_EQ(refusals.size(), static_cast<std::size_t>(kRaces));
        for (const auto& line : refusals)
            EXPECT_NE(
                line.find(" WARN yelt_desktop::link::server: link: connection from 127.0.0.2:"),
                std::string::npos)
                << line;
    }

  private:
    std::optional<log::LogGuard> log_;
};

// A peer that knows a paired phone's public key and device id is welcomed, but the phone's
// session goes on and keeps getting frames: the peer's first frame does not open, or it sends
// none and the phone still answers pings.
TEST_F(LinkServerAdmissionTest, AnImpostorIsWelcomedButThePhonesSessionGoesOn) {
    LinkServerOptions options = test::loopback();
    options.proof_limit = milliseconds(400);
    options.ping_limit = milliseconds(2000);
    start(options);
    const PhoneKeyPair keys = PhoneKeyPair::generate();
    pair(keys, "phone-1");
    auto phone = connected(keys, hello_as("phone-1"));
    EXPECT_EQ(type_of(phone->read_frame()), "devices.roster");

    struct Case {
        const char* what;
        std::optional<std::string> device_id;  // none: the default id of the key
        bool sends_a_frame;
    };
    const Case cases[] = {
        {"same id, a frame it cannot seal", "phone-1", true},
        {"same id, no frame", "phone-1", false},
        {"another id, no frame", "elsewhere", false},
        {"default id, a frame it cannot seal", std::nullopt, true},
    };
    for (const Case& c : cases) {
        auto peer = std::make_unique<FakePhone>(link->link_port(), impostor_of(keys));
        ASSERT_TRUE(peer->connect()) << c.what;
        HelloOptions hello = hello_as("");
        hello.device_id = c.device_id;
        const auto hello_sent = Clock::now();  // before the PC's proof limit starts
        auto answer = peer->handshake(hello, pc.public_b64());
        ASSERT_FALSE(answer) << c.what;
        ASSERT_EQ(answer.error(), "bad auth tag") << c.what;  // but a WELCOME came
        if (c.sends_a_frame) {
            ASSERT_TRUE(peer->send_frame(ping_from("phone-1"))) << c.what;
        }

        // The phone is answered throughout, and answers the PC's ping about it.
        std::atomic<bool> peer_closed{false};
        std::atomic<int> pongs{0};
        std::thread phone_side([&] {
            do {
                if (pinged(*phone, "phone-1")) ++pongs;
            } while (!peer_closed);
        });
        const std::string end = peer->wait_closed();
        const auto held = Clock::now() - hello_sent;
        peer_closed = true;
        phone_side.join();
        EXPECT_NE(end, "timeout") << c.what;
        if (!c.sends_a_frame) {
            EXPECT_GE(held, options.proof_limit) << c.what;
        }
        EXPECT_GT(pongs.load(), 0) << c.what;
        auto holder = link->connected_device("phone-1");
        ASSERT_TRUE(holder) << c.what;
        EXPECT_EQ(holder->pubkey_b64, keys.public_b64()) << c.what;
        EXPECT_EQ(sessions(), 1u) << c.what;
        EXPECT_TRUE(pinged(*phone, "phone-1")) << c.what;
    }
}

// Two paired phones are away. A peer that has seen their HELLOs announces phone A's key under
// phone B's device id and stays silent: B's id belongs to B's key, so the peer is refused at its
// HELLO. Under an id that no paired record names (a new id of B's own) the peer is served,
// unproven, and holds the id against nobody. Either way B is welcomed and answered at once, and
// the peer is gone.
TEST_F(LinkServerAdmissionTest, ASilentPeerUnderAnotherPhonesIdKeepsNoOneOut) {
    start();
    const PhoneKeyPair a = PhoneKeyPair::generate();
    const PhoneKeyPair b = PhoneKeyPair::generate();
    pair(a, "phone-a");
    pair(b, "phone-b");
    struct Case {
        const char* what;
        const char* id;
        bool peer_served;
    };
    for (const Case& c : {Case{"B's recorded id", "phone-b", false},
                          Case{"a new id of B's own", "phone-b-new", true}}) {
        SCOPED_TRACE(c.what);
        auto peer = std::make_unique<FakePhone>(link->link_port(), impostor_of(a));
        ASSERT_TRUE(peer->connect());
        auto answer = peer->handshake(hello_as(c.id), pc.public_b64());
        ASSERT_FALSE(answer);
        if (c.peer_served) {
            EXPECT_EQ(answer.error(), "bad auth tag");  // a WELCOME came
            ASSERT_TRUE(eventually([&] { return has_session(*link, c.id); }));
        } else {
            EXPECT_NE(answer.error(), "bad auth tag") << "refused at its HELLO";
            EXPECT_NE(peer->wait_closed(), "timeout");
            EXPECT_FALSE(has_session(*link, c.id));
        }
        EXPECT_FALSE(link->connected_device(c.id));

        const auto started = Clock::now();
        auto phone = connected(b, hello_as(c.id));
        ASSERT_TRUE(pinged(*phone, c.id));
        EXPECT_LT(Clock::now() - started, std::chrono::seconds(2));
        EXPECT_EQ(link->connected_device(c.id)->pubkey_b64, b.public_b64());
        EXPECT_NE(peer->wait_closed(), "timeout") << "the peer is gone";
        ASSERT_TRUE(phone->send_close());
        ASSERT_TRUE(eventually([&] { return !has_session(*link, c.id); }));
    }
}

// Phones P and Q are paired, and Q is away. A peer that has seen both HELLOs races each of P's
// sessions announcing P's device id under Q's key. P's id belongs to P's key, so the peer is
// refused at its HELLO, one log line each time, and P is in every time.
TEST_F(LinkServerAdmissionTest, APeerRacingAPhonesHandshakeUnderAnotherPairedKeyIsRefused) {
    ASSERT_NO_FATAL_FAILURE(start_logged());
    const PhoneKeyPair p = PhoneKeyPair::generate();
    const PhoneKeyPair q = PhoneKeyPair::generate();
    pair(p, "phone-p");
    pair(q, "phone-q");
    expect_every_race_lost(p, q, "phone-p");
}

// Phone P, reinstalled with a new key, pairs again with a fresh code under its device id, so the
// paired list holds both of P's keys under that id. A peer that has seen P's old HELLO races each
// of the new P's sessions announcing P's id under the old key. The id belongs to the key of its
// newest record, so the peer is refused at its HELLO, one log line each time, and P is in every
// time; both records stay.
TEST_F(LinkServerAdmissionTest, APeerRacingAReinstalledPhoneUnderItsOldKeyIsRefused) {
    ASSERT_NO_FATAL_FAILURE(start_logged());
    const PhoneKeyPair old_key = PhoneKeyPair::generate();
    const PhoneKeyPair new_key = PhoneKeyPair::generate();
    pair(old_key, "phone-p");
    {
        auto pairing = connected(new_key, hello_as("phone-p", issue_token()));
        ASSERT_TRUE(pinged(*pairing, "phone-p"));
        ASSERT_TRUE(pairing->send_close());
        ASSERT_TRUE(eventually([&] { return !has_session(*link, "phone-p"); }));
    }
    ASSERT_EQ(store::list_paired(*settings).size(), 2u);
    expect_every_race_lost(new_key, old_key, "phone-p");
    EXPECT_EQ(store::list_paired(*settings).size(), 2u);
}

// The phone's own reconnect hears nothing until its first frame; that frame replaces the old
// session, under whatever device id it now gives.
TEST_F(LinkServerAdmissionTest, ThePhonesReconnectReplacesItsSessionAtItsFirstFrame) {
    start();
    const PhoneKeyPair keys = PhoneKeyPair::generate();
    pair(keys, "phone-1");
    auto old = connected(keys, hello_as("phone-1"));
    EXPECT_EQ(type_of(old->read_frame()), "devices.roster");

    // Until then nothing reaches it, and the old session goes on.
    auto again = connected(keys, hello_as("phone-1b"));
    const WireFrame hint =
        new_wire_frame(kPcId, "phone-1b", MsgKind::Error, std::nullopt, json::Value("x"));
    auto unsent = link->send_to_device("phone-1b", hint);
    ASSERT_FALSE(unsent);
    EXPECT_EQ(unsent.error(), not_connected_error("phone-1b"));
    EXPECT_TRUE(pinged(*old, "phone-1"));
    EXPECT_TRUE(link->connected_device("phone-1"));

    ASSERT_TRUE(again->send_frame(ping_from("phone-1b")));
    EXPECT_EQ(type_of(again->read_frame()), "devices.roster");
    std::string answer;
    do {
        answer = type_of(again->read_frame());
    } while (answer == "devices.roster");  // the old session's end pushes the list again
    EXPECT_EQ(answer, "ping");
    EXPECT_NE(old->wait_closed(), "timeout");
    EXPECT_FALSE(link->connected_device("phone-1"));
    EXPECT_EQ(link->connected_device("phone-1b")->pubkey_b64, keys.public_b64());
    EXPECT_EQ(sessions(), 1u);
}

// A reconnect that sends nothing takes the place of an old session whose phone no longer answers
// WebSocket pings (a socket left half-open), once the proof limit and the ping's limit have passed.
TEST_F(LinkServerAdmissionTest, AQuietReconnectReplacesASessionThatNoLongerAnswers) {
    LinkServerOptions options = test::loopback();
    options.proof_limit = milliseconds(300);
    options.ping_limit = milliseconds(300);
    start(options);
    const PhoneKeyPair keys = PhoneKeyPair::generate();
    pair(keys, "phone-1");
    auto dead = connected(keys, hello_as("phone-1"));  // never reads again: answers no ping
    const auto started = Clock::now();
    auto again = connected(keys, hello_as("phone-1"));
    EXPECT_EQ(type_of(again->read_frame()), "devices.roster");
    EXPECT_GE(Clock::now() - started, options.proof_limit + options.ping_limit);
    EXPECT_TRUE(pinged(*again, "phone-1"));
    EXPECT_NE(dead->wait_closed(), "timeout");
    EXPECT_EQ(sessions(), 1u);
}

// One key under five device ids holds one session: each proven connection replaces the last, and
// of the unproven ones only the newest stays waiting.
TEST_F(LinkServerAdmissionTest, OneKeyUnderFiveDeviceIdsHoldsOneSession) {
    start();
    const PhoneKeyPair keys = PhoneKeyPair::generate();
    pair(keys, "id-0");
    std::vector<std::unique_ptr<FakePhone>> proven;
    for (int i = 0; i < 5; ++i) {
        const std::string id = "id-" + std::to_string(i);
        proven.push_back(connected(keys, hello_as(id)));
        ASSERT_TRUE(pinged(*proven.back(), id)) << id;
        if (i > 0) {
            EXPECT_NE(proven[i - 1]->wait_closed(), "timeout") << id;
        }
        EXPECT_EQ(sessions(), 1u) << id;
    }
    EXPECT_EQ(link->connected_devices().front().device_id, "id-4");

    std::vector<std::unique_ptr<FakePhone>> waiting;
    for (int i = 5; i < 10; ++i) {
        waiting.push_back(impostor(keys, "id-" + std::to_string(i)));
        if (i > 5) {
            EXPECT_NE(waiting[i - 6]->wait_closed(), "timeout") << i;
        }
    }
    EXPECT_EQ(sessions(), 1u);
    EXPECT_TRUE(pinged(*proven.back(), "id-4"));
}

// One peer holding 256 idle connections keeps no paired phone out: it may have 4 handshakes at
// once, and the rest of its connections are closed at once.
TEST_F(LinkServerAdmissionTest, APhoneGetsInWhileAnotherAddressHoldsManyIdleConnections) {
    start();
    const PhoneKeyPair keys = PhoneKeyPair::generate();
    pair(keys, "phone-1");
    asio::io_context io;
    const asio::ip::tcp::endpoint server(asio::ip::make_address_v4("127.0.0.1"), link->link_port());
    const asio::ip::tcp::endpoint other_address(asio::ip::make_address_v4("127.0.0.2"), 0);
    std::vector<asio::ip::tcp::socket> idle;
    for (int i = 0; i < 256; ++i) {
        auto& socket = idle.emplace_back(io);
        boost::system::error_code ec;
        socket.open(asio::ip::tcp::v4(), ec);
        if (!ec) socket.bind(other_address, ec);
        if (!ec) socket.connect(server, ec);
        ASSERT_FALSE(ec) << i << ": " << ec.message();
    }

    const auto started = Clock::now();
    auto phone = connected(keys, hello_as("phone-1"));
    EXPECT_EQ(type_of(phone->read_frame()), "devices.roster");
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(2));

    // All but four were closed by the server without waiting.
    auto closed = [&] {
        std::size_t count = 0;
        for (auto& socket : idle) {
            socket.non_blocking(true);
            char byte = 0;
            boost::system::error_code ec;
            socket.read_some(asio::buffer(&byte, 1), ec);
            if (ec && ec != asio::error::would_block) ++count;
        }
        return count;
    };
    EXPECT_TRUE(eventually([&] { return closed() >= 252; }, milliseconds(3000)));
}

// The raw bytes of a server's unmasked WebSocket messages; what is left stays in `buffer`.
std::optional<std::string> read_server_message(asio::ip::tcp::socket& socket, std::string& buffer) {
    auto need = [&](std::size_t size) {
        while (buffer.size() < size) {
            char chunk[4096];
            boost::system::error_code ec;
            const std::size_t got = socket.read_some(asio::buffer(chunk), ec);
            if (ec) return false;
            buffer.append(chunk, got);
        }
        return true;
    };
    if (!need(2)) return std::nullopt;
    std::size_t length = static_cast<unsigned char>(buffer[1]) & 0x7f;
    std::size_t header = 2;
    if (length >= 126) {
        const std::size_t bytes = length == 126 ? 2 : 8;
        if (!need(2 + bytes)) return std::nullopt;
        length = 0;
        for (std::size_t i = 0; i < bytes; ++i)
            length = (length << 8) | static_cast<unsigned char>(buffer[2 + i]);
        header += bytes;
    }
    if (!need(header + length)) return std::nullopt;
    std::string message = buffer.substr(header, length);
    buffer.erase(0, header + length);
    return message;
}

// A HELLO that is there when its time limit runs out (here a limit of zero: the upgrade request
// and the HELLO come in one write) is answered, and its session stays: the timer of a step that
// has completed does not undo it.
TEST_F(LinkServerAdmissionTest, AHelloAnsweredAtTheVeryLimitStaysAdmitted) {
    LinkServerOptions options = test::loopback();
    options.hello_limit = milliseconds(0);
    start(options);
    const PhoneKeyPair keys = PhoneKeyPair::generate();
    pair(keys, "phone-1");
    const auto pc_static = pc.public_key;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        const PhoneKeyPair ephemeral = PhoneKeyPair::generate();
        nlohmann::json hello_frame{{"type", "HELLO"}, {"proto", 1}, {"device_id", "phone-1"}};
        hello_frame["device_pubkey"] = keys.public_b64();
        hello_frame["ephemeral_pubkey"] = ephemeral.public_b64();
        const std::string hello = hello_frame.dump();
        const std::string request(test::kUpgradeRequest);
        asio::io_context io;
        asio::ip::tcp::socket socket(io);
        socket.connect({asio::ip::make_address_v4("127.0.0.1"), link->link_port()});
        asio::write(socket, asio::buffer(request + FakePhone::frame_text(hello)));

        boost::beast::flat_buffer http;
        boost::beast::http::response_parser<boost::beast::http::empty_body> parser;
        parser.skip(true);
        boost::system::error_code ec;
        boost::beast::http::read_header(socket, http, parser, ec);
        ASSERT_FALSE(ec) << ec.message();
        ASSERT_EQ(parser.get().result_int(), 101);
        std::string rest(static_cast<const char*>(http.data().data()), http.data().size());

        auto welcome_text = read_server_message(socket, rest);
        ASSERT_TRUE(welcome_text);
        auto welcome = nlohmann::json::parse(*welcome_text, nullptr, false);
        ASSERT_EQ(welcome.value("type", ""), "WELCOME") << *welcome_text;
        auto pc_ephemeral =
            test_support::phone_base64_decode(welcome.value("ephemeral_pubkey", std::string()));
        ASSERT_TRUE(pc_ephemeral && pc_ephemeral->size() == 32);
        test_support::Key32 pc_e{};
        std::copy(pc_ephemeral->begin(), pc_ephemeral->end(), pc_e.begin());
        const auto session = test_support::phone_session_keys(ephemeral.secret, keys.secret, pc_e,
                                                              pc_static, std::nullopt);

        // The session answers a ping: it was not closed after its WELCOME.
        asio::write(socket, asio::buffer(FakePhone::frame_text(test_support::phone_seal(
                                session.client_to_server, ping_from("phone-1")))));
        bool ponged = false;
        while (!ponged) {
            auto message = read_server_message(socket, rest);
            ASSERT_TRUE(message) << "the session was closed";
            auto plain = test_support::phone_open(session.server_to_client, *message);
            ASSERT_TRUE(plain);
            ponged = type_of(*plain) == "ping";
        }
        // The next round's connection replaces this one at its first frame.
    }
}

// Peers that have seen the phone's HELLO (its key and device id travel in clear) send it again
// and again from other addresses, before, while and after the phone is away: each time the phone
// comes back, its first frame (100 ms after its WELCOME) makes it the key's session at once, and
// its pings are answered. No spoofer is ever shown as connected, neither on the page nor in the
// other phone's device lists, although one may be served while the phone is away.
TEST_F(LinkServerAdmissionTest, SpoofedHellosNeverKeepThePhoneOutNorShowAsConnected) {
    start();
    const PhoneKeyPair keys = PhoneKeyPair::generate();
    const PhoneKeyPair other_keys = PhoneKeyPair::generate();
    pair(keys, "phone-1");
    pair(other_keys, "phone-2");
    // Another phone, proven, watches the device lists it is sent.
    auto other = connected(other_keys, hello_as("phone-2"));
    ASSERT_TRUE(pinged(*other, "phone-2"));
    std::atomic<int> lists_naming_spoofer{0};
    std::atomic<int> lists{0};
    // A failed assertion leaves the test early: the threads are stopped and joined on every path,
    // so that the failure is reported and the other tests run.
    std::atomic<bool> spoofing{false};
    std::vector<std::thread> spoofers;
    std::thread watcher;
    const Cleanup stop_threads([&] {
        spoofing = false;
        for (auto& spoofer : spoofers)
            spoofer.join();
        link->disconnect_device(other_keys.public_b64());
        if (watcher.joinable()) watcher.join();
    });
    watcher = std::thread([&] {
        for (;;) {
            // A read's time limit would close the connection: it ends when the session does.
            auto frame = other->read_frame(std::chrono::seconds(120));
            if (!frame) break;
            ++lists;
            if (frame->find("Spoofer") != std::string::npos) ++lists_naming_spoofer;
        }
    });

    struct Variant {
        const char* what;
        int addresses;
        milliseconds every;
    };
    for (const Variant variant : {Variant{"4 addresses, every 50 ms", 4, milliseconds(50)},
                                  Variant{"1 address, every 3 ms", 1, milliseconds(3)}}) {
        SCOPED_TRACE(variant.what);
        spoofing = true;
        std::atomic<int> spoofed{0};
        for (int a = 0; a < variant.addresses; ++a) {
            spoofers.emplace_back([&, a] {
                std::vector<std::unique_ptr<FakePhone>> held;
                while (spoofing) {
                    auto peer = std::make_unique<FakePhone>(link->link_port(), impostor_of(keys));
                    peer->from_address("127.0.0." + std::to_string(2 + a));
                    HelloOptions hello = hello_as("phone-1");
                    hello.device_name = "Spoofer";
                    if (peer->connect() && !peer->handshake(hello, pc.public_b64())) ++spoofed;
                    held.push_back(std::move(peer));
                    if (held.size() > 8) held.erase(held.begin());
                    std::this_thread::sleep_for(variant.every);
                }
            });
        }
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(round);
            // While the phone is away (once its last session has ended) a spoofer is served under
            // its device id, unproven, and the phone is not shown as connected.
            auto shown = [&] {
                for (const auto& entry : link->list_link_devices())
                    if (entry.pubkey_b64 == keys.public_b64()) return entry.connected;
                return false;
            };
            ASSERT_TRUE(eventually([&] { return !shown(); }));
            ASSERT_TRUE(eventually([&] { return has_session(*link, "phone-1"); }));
            EXPECT_FALSE(shown());
            const auto started = Clock::now();
            auto phone = connected(keys, hello_as("phone-1"));
            std::this_thread::sleep_for(milliseconds(100));
            ASSERT_TRUE(pinged(*phone, "phone-1"));
            const auto back = Clock::now() - started;
            std::cout << variant.what << ": back after "
                      << std::chrono::duration_cast<milliseconds>(back).count() << " ms\n";
            EXPECT_LT(back, std::chrono::seconds(5));
            EXPECT_EQ(link->connected_device("phone-1")->pubkey_b64, keys.public_b64());
            std::this_thread::sleep_for(milliseconds(1000));
            EXPECT_TRUE(pinged(*phone, "phone-1")) << "the phone kept its session";
            // The phone goes away again.
            ASSERT_TRUE(phone->send_close());
        }
        spoofing = false;
        for (auto& spoofer : spoofers)
            spoofer.join();
        spoofers.clear();
        EXPECT_GT(spoofed.load(), 10) << "the spoofers were welcomed";
    }
    link->disconnect_device(other_keys.public_b64());
    watcher.join();
    EXPECT_GT(lists.load(), 0);
    EXPECT_EQ(lists_naming_spoofer.load(), 0);
    for (const auto& event : page->events())
        EXPECT_EQ(event.payload.find("Spoofer"), std::string::npos) << event.payload;
}

// An unproven connection whose first frame does not open under its keys is closed, and says so
// in one line.
TEST_F(LinkServerAdmissionTest, AnUnprovenConnectionWhoseFirstFrameDoesNotOpenIsClosed) {
    const auto logs = temp.path() / "logs";
    auto guard = log::start_logging(logs);
    ASSERT_TRUE(guard) << guard.error();
    start();
    const PhoneKeyPair keys = PhoneKeyPair::generate();
    pair(keys, "phone-1");
    // Served at once (the key has no session), it is closed at its first frame all the same.
    auto peer = std::make_unique<FakePhone>(link->link_port(), impostor_of(keys));
    ASSERT_TRUE(peer->connect());
    ASSERT_FALSE(peer->handshake(hello_as("phone-1"), pc.public_b64()));
    ASSERT_TRUE(peer->send_frame(ping_from("phone-1")));
    (void)peer->send_frame(ping_from("phone-1"));  // the next one, if it gets there, says nothing
    EXPECT_NE(peer->wait_closed(), "timeout");
    EXPECT_TRUE(eventually([&] { return !link->first_connected_device(); }));
    runtime.stop();
    guard->release();

    const auto about_it = log_lines_with(logs, "phone-1");
    ASSERT_EQ(about_it.size(), 1u) << ::testing::PrintToString(about_it);
    EXPECT_NE(
        about_it[0].find(" WARN yelt_desktop::link::server: link: connection from 127.0.0.1:"),
        std::string::npos)
        << about_it[0];
    EXPECT_NE(about_it[0].find("ended: new connection of phone-1 closed: its first frame does not "
                               "open under its keys"),
              std::string::npos)
        << about_it[0];
}

// A guest that the budget (one place) chooses to make room while its first frame is being opened
// has proven itself by the time its closing comes to its turn: it stays, and answers pings at once
// and a second later. The newcomer's upgrade is answered only after its admission, so the phone
// was chosen before its proof ended.
TEST_F(LinkServerAdmissionTest, AGuestChosenToGiveWayAsItProvesItselfStays) {
    LinkServerOptions options = test::loopback();
    options.max_guests = 1;
    test::RawPeer newcomer;
    std::atomic<bool> came{false};
    std::atomic<bool> upgraded{false};
    options.before_proof = [&] {
        if (came.exchange(true)) return;
        upgraded = newcomer.connect("127.0.0.2", link->link_port()) && newcomer.upgrade();
    };
    start(options);
    const PhoneKeyPair keys = PhoneKeyPair::generate();
    pair(keys, "phone-1");
    auto phone = connected(keys, hello_as("phone-1"));
    EXPECT_TRUE(pinged(*phone, "phone-1"));
    EXPECT_TRUE(came);
    EXPECT_TRUE(upgraded) << "the newcomer was admitted meanwhile";
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_TRUE(pinged(*phone, "phone-1"));
    EXPECT_TRUE(link->connected_device("phone-1"));
}

// A guest that gives way ends with one line that says for whom, not with what its reset broke.
TEST_F(LinkServerAdmissionTest, AGuestThatGivesWaySaysForWhomInOneLine) {
    const auto logs = temp.path() / "logs";
    auto guard = log::start_logging(logs);
    ASSERT_TRUE(guard) << guard.error();
    LinkServerOptions options = test::loopback();
    options.max_guests = 1;
    start(options);
    test::RawPeer guest;
    ASSERT_TRUE(guest.connect("127.0.0.2", link->link_port()));
    ASSERT_TRUE(guest.upgrade());
    test::RawPeer newcomer;
    ASSERT_TRUE(newcomer.connect("127.0.0.3", link->link_port()));
    ASSERT_TRUE(eventually([&] { return guest.closed_by_server(); }));
    ASSERT_TRUE(newcomer.upgrade());
    // The guest's line is written once its connection's work has ended, which may be well after
    // the reset reached the guest on a busy machine.
    ASSERT_TRUE(eventually([&] { return !log_lines_with(logs, "ended").empty(); }));
    runtime.stop();
    guard->release();

    const auto ended = log_lines_with(logs, "ended");
    ASSERT_EQ(ended.size(), 1u) << ::testing::PrintToString(ended);
    EXPECT_NE(ended[0].find(fmt::format(
                  " WARN yelt_desktop::link::server: link: connection from 127.0.0.2:{} ended: it "
                  "made room for a newcomer from 127.0.0.3",
                  guest.local_port())),
              std::string::npos)
        << ended[0];
}

// The program's own relay bridges reach the server from 127.0.0.1 as any relayed phone does:
// their connections hold no place of that address, while others from it share four places: a fifth
// takes the place of the one that has got least far (the only one not upgraded, though not the
// oldest), and no bridge ever gives way. An upgrade counts from the moment its answer goes out, so
// the choice does not depend on the order in which the server's threads ran.
TEST_F(LinkServerAdmissionTest, RelayBridgeConnectionsAreNotCountedAgainstTheirAddress) {
    start();
    const std::uint16_t port = link->link_port();
    std::vector<test::RawPeer> bridged(8);
    std::vector<BridgePortMark> marks;
    for (auto& peer : bridged) {
        // Bound first, marked, then connected: as the bridge does.
        ASSERT_TRUE(peer.bind_to("127.0.0.1"));
        marks.push_back(link->bridge_ports().mark(peer.local_port()));
        ASSERT_TRUE(peer.connect_bound(port));
        EXPECT_TRUE(peer.upgrade());
    }
    constexpr std::size_t kNotUpgraded = 1;
    std::vector<test::RawPeer> plain(5);
    for (std::size_t i = 0; i < plain.size(); ++i) {
        ASSERT_TRUE(plain[i].connect("127.0.0.1", port));
        if (i != kNotUpgraded) {
            EXPECT_TRUE(plain[i].upgrade(milliseconds(2000))) << i;
        }
    }
    EXPECT_TRUE(eventually([&] { return plain[kNotUpgraded].closed_by_server(); }));
    for (std::size_t i = 0; i < plain.size(); ++i)
        if (i != kNotUpgraded) {
            EXPECT_FALSE(plain[i].closed_by_server()) << i;
        }
    for (auto& peer : bridged)
        EXPECT_FALSE(peer.closed_by_server());
}

}  // namespace
}  // namespace yelt::link

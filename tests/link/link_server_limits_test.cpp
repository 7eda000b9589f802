// What a phone, or anyone on the network, can make the link server hold: a phone that stops
// reading is closed after the stall limit while other phones go on; connections that never finish
// a HELLO hold little memory and write little log.

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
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
#include "link/connection_spray.hpp"
#include "link/handshake.hpp"
#include "link/link_server.hpp"
#include "link/link_server_fixture.hpp"
#include "link/paired_store.hpp"
#include "link/raw_peer.hpp"
#include "link/roster.hpp"
#include "link/wire_frame.hpp"
#include "support/resident_memory.hpp"
#include "support/run_async.hpp"
#include "support/scripted_phone.hpp"
#include "support/temp_dir.hpp"

namespace yelt::link {
namespace {

using test::eventually;
using test::kPcId;
using test::RawPeer;
using test_support::FakePhone;
using test_support::HelloOptions;
using test_support::PhoneKeyPair;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

class LinkServerLimitsTest : public test::LinkServerFixture {
  protected:
    using LinkServerFixture::connected;

    std::unique_ptr<FakePhone> connected(const PhoneKeyPair& keys, std::string device_id) {
        HelloOptions hello;
        hello.device_id = std::move(device_id);
        hello.device_name = "Slate";
        return connected(keys, hello);
    }

    std::uintmax_t log_bytes(const std::filesystem::path& dir) const {
        std::uintmax_t total = 0;
        for (const auto& entry : std::filesystem::directory_iterator(dir))
            total += entry.file_size();
        return total;
    }

    // Ten tries of a phone, `attempt` being one connection's try, each tried again 100 ms after a
    // failure until 2 s have passed; how many got in within the 2 s.
    static int tries_in_time(const std::function<bool()>& attempt) {
        int in_time = 0;
        for (int t = 0; t < 10; ++t) {
            const auto started = Clock::now();
            bool in = false;
            while (!in && Clock::now() - started < std::chrono::seconds(2)) {
                in = attempt();
                if (!in) std::this_thread::sleep_for(milliseconds(100));
            }
            const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - started);
            std::cout << "try " << t << ": " << (in ? "in" : "kept out") << " after "
                      << took.count() << " ms\n";
            in_time += in && took < std::chrono::seconds(2);
            std::this_thread::sleep_for(milliseconds(200));
        }
        return in_time;
    }

    std::string log_text(const std::filesystem::path& dir) const {
        std::string text;
        for (const auto& entry : std::filesystem::directory_iterator(dir))
            for (const auto& line : test_support::read_lines(entry.path()))
                text += line + "\n";
        return text;
    }
};

// A phone that reads nothing while frames wait for it is closed after the stall limit, which ends
// the sends that wait for its room; another phone is answered throughout.
TEST_F(LinkServerLimitsTest, APhoneThatStopsReadingIsClosedAndTheOthersGoOn) {
    const auto logs = temp.path() / "logs";
    auto guard = log::start_logging(logs);
    ASSERT_TRUE(guard) << guard.error();
    LinkServerOptions options = test::loopback();
    options.stall_limit = std::chrono::milliseconds(400);
    start(options);
    const PhoneKeyPair silent_keys = PhoneKeyPair::generate();
    const PhoneKeyPair busy_keys = PhoneKeyPair::generate();
    pair(silent_keys, "silent");
    pair(busy_keys, "busy");
    auto silent = connected(silent_keys, "silent");
    auto busy = connected(busy_keys, "busy");

    // Frames that must arrive, far more than the queue and the socket buffers hold.
    auto flood = [](std::shared_ptr<LinkState> link) -> asio::awaitable<std::string> {
        const std::string block(256 * 1024, 'x');
        for (int i = 0; i < 1024; ++i) {
            auto frame = new_wire_frame(kPcId, "silent", MsgKind::TaskStep, "t1",
                                        json::Value(json::Object{{"b64", block}}));
            auto sent = co_await send_when_room(link, "silent", std::move(frame));
            if (!sent) co_return sent.error();
        }
        co_return std::string("all queued");
    };
    std::string flood_end;
    std::thread flooding([&] { flood_end = test_support::run_async(flood(link)); });
    // A failed assertion leaves early: the flood ends with the silent phone's session.
    Cleanup join_flood([&] {
        link->disconnect_device(silent_keys.public_b64());
        flooding.join();
    });

    // The other phone's pings are answered while the first one's queue is full.
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(busy->send_frame(wire_frame_to_json(new_wire_frame(
            "busy", kPcId, MsgKind::Ping, std::nullopt, json::Value(json::Object{})))));
        bool ponged = false;
        while (!ponged) {
            auto frame = busy->read_frame();
            ASSERT_TRUE(frame) << frame.error();
            ponged = nlohmann::json::parse(*frame)["type"] == "ping";
        }
    }
    join_flood.cancel();
    flooding.join();
    // The send that waited learns that the session closed, or the next one that it is gone.
    EXPECT_TRUE(flood_end == kPeerConnectionClosed || flood_end == not_connected_error("silent"))
        << flood_end;
    EXPECT_FALSE(link->connected_device("silent"));
    EXPECT_TRUE(link->connected_device("busy"));
    runtime.stop();
    guard->release();
    EXPECT_NE(log_text(logs).find(" WARN yelt_desktop::link::server: link: closing session of "
                                  "silent: peer not reading"),
              std::string::npos);
}

// A phone that stops reading and pings on: its pongs stop at the queue's bound (the next ping after
// it reads again gets one), and device lists replace the unsent one instead of piling up.
TEST_F(LinkServerLimitsTest, PongsAndDeviceListsToAPhoneThatStopsReadingStayWithinTheBound) {
    if (!test_support::measuring_here()) return;
    test_support::ScriptedPhone phone(link, runtime.executor(), "phone-1");
    phone.stop_reading();
    const std::uint64_t before = test_support::resident_bytes();
    for (int i = 0; i < 100'000; ++i) {
        (void)phone.send(MsgKind::Ping, json::Value(json::Object{}));
        if (i % 1000 == 0) push_roster(*link);
    }
    const std::uint64_t after = test_support::resident_bytes();
    EXPECT_LT(after - std::min(after, before), 16u * 1024 * 1024)
        << "before " << before << ", after " << after;
    ASSERT_TRUE(eventually([&] { return phone.backlog() > 0; }));
    EXPECT_LE(phone.backlog(), kSessionQueueBound + 4096);

    phone.read_again();
    ASSERT_TRUE(eventually([&] { return phone.backlog() == 0; }));
    EXPECT_EQ(phone.frames_of(MsgKind::DevicesRoster).size(), 1u) << "only the latest list";
    const auto pongs = phone.frames_of(MsgKind::Ping).size();
    (void)phone.send(MsgKind::Ping, json::Value(json::Object{}));
    EXPECT_TRUE(phone.wait_for(MsgKind::Ping, pongs + 1));
}

// Until WELCOME a message may be 64 KiB: 64 connections that each send 1 MiB in one message are
// refused one by one, holding little of the PC's memory.
TEST_F(LinkServerLimitsTest, LargeMessagesBeforeTheHandshakeAreRefusedCheaply) {
    if (!test_support::measuring_here()) return;
    start();
    const std::string message(1024 * 1024, 'h');
    const std::uint64_t before = test_support::resident_bytes();
    test_support::PeakResidentMemory peak;
    // Sixteen phones at a time, as many as may be in their handshakes (a thread each: more
    // threads would measure the sanitizer's per-thread memory instead), each from an address of
    // its own (one address may hold only four, and the server may not yet have let go of the
    // connection a phone has just closed).
    std::vector<std::string> ends(64);
    std::vector<std::thread> phones;
    for (std::size_t t = 0; t < 16; ++t) {
        phones.emplace_back([&, t] {
            for (std::size_t i = t; i < ends.size(); i += 16) {
                FakePhone phone(link->link_port());
                phone.from_address("127.0.0." + std::to_string(1 + t));
                auto up = phone.connect();
                if (!up) {
                    ends[i] = "connect: " + up.error();
                    continue;
                }
                (void)phone.send_text(message);
                ends[i] = phone.wait_closed();
            }
        });
    }
    for (auto& phone : phones)
        phone.join();
    const std::uint64_t highest = peak.stop();
    for (std::size_t i = 0; i < ends.size(); ++i) {
        EXPECT_NE(ends[i], "timeout") << i;
        EXPECT_EQ(ends[i].rfind("connect", 0), std::string::npos) << ends[i];
    }
    EXPECT_LT(highest - std::min(highest, before), 32u * 1024 * 1024)
        << "before " << before << ", highest " << highest;
}

// Anyone on the network can open and close connections as fast as they like: what that writes to
// the log is limited.
TEST_F(LinkServerLimitsTest, ConnectionsClosedBeforeTheHelloWriteLittleLog) {
    const auto logs = temp.path() / "logs";
    auto guard = log::start_logging(logs);
    ASSERT_TRUE(guard) << guard.error();
    start();
    asio::io_context io;
    const asio::ip::tcp::endpoint server(asio::ip::make_address_v4("127.0.0.1"), link->link_port());
    const std::uintmax_t before = log_bytes(logs);
    for (int i = 0; i < 10'000; ++i) {
        asio::ip::tcp::socket socket(io);
        boost::system::error_code ec;
        socket.connect(server, ec);
        ASSERT_FALSE(ec) << i << ": " << ec.message();
    }
    // The server has taken them all once a phone gets through its handshake again.
    const PhoneKeyPair keys = PhoneKeyPair::generate();
    pair(keys, "phone-1");
    auto phone = connected(keys, "phone-1");
    ASSERT_TRUE(eventually(
        [&] { return log_text(logs).find("more lines left out") != std::string::npos; }));
    runtime.stop();
    guard->release();
    EXPECT_LT(log_bytes(logs) - before, 64u * 1024);
}

// Connections that stop in their handshake, from four addresses at their share: those that break
// it (a close frame, an unmasked frame, a frame over the HELLO's bound) are closed at the socket at
// once, though they keep theirs open; those that feed their HELLO a byte at a time within a second
// of the HELLO's limit. A phone from elsewhere is welcomed at once afterwards.
TEST_F(LinkServerLimitsTest, EveryHandshakeIsClosedAtItsLimitWhateverItsPeerSent) {
    LinkServerOptions options = test::loopback();
    // Long enough for all 16 to be set up before the first one's limit, on a busy machine.
    options.hello_limit = milliseconds(3000);
    start(options);
    const PhoneKeyPair keys = PhoneKeyPair::generate();
    pair(keys, "phone-1");

    enum Way { CloseFrame, Unmasked, Oversized, Dripped };
    const std::string hello = FakePhone(link->link_port(), keys).hello_json(HelloOptions{});
    const std::string dripped = test::masked_frame_head(0x81, hello.size()) + hello;
    struct Held {
        RawPeer peer;
        Way way;
        Clock::time_point upgraded;
        std::optional<Clock::time_point> closed;
        std::size_t dripped = 0;
    };
    std::vector<Held> held(16);
    for (std::size_t i = 0; i < held.size(); ++i) {
        Held& h = held[i];
        h.way = static_cast<Way>(i % 4);
        ASSERT_TRUE(h.peer.connect("127.0.0." + std::to_string(2 + i / 4), link->link_port()));
        ASSERT_TRUE(h.peer.upgrade()) << i;
        h.upgraded = Clock::now();
        switch (h.way) {
            case CloseFrame:
                ASSERT_TRUE(h.peer.write(test::masked_frame_head(0x88, 0)));
                break;
            case Unmasked:
                ASSERT_TRUE(h.peer.write(std::string("\x81\x05hello", 7)));
                break;
            case Oversized:
                ASSERT_TRUE(h.peer.write(test::masked_frame_head(0x81, 1024 * 1024) + "{\"type\""));
                break;
            case Dripped:
                break;
        }
    }
    // Every socket is held; the dripping ones get a byte every 50 ms, never the whole HELLO.
    const auto give_up = Clock::now() + options.hello_limit + std::chrono::seconds(10);
    while (Clock::now() < give_up &&
           std::any_of(held.begin(), held.end(), [](const Held& h) { return !h.closed; })) {
        const auto open = test::held_by_server(link->link_port());
        for (Held& h : held) {
            if (h.closed) continue;
            if (!open.contains(h.peer.local_port())) {
                h.closed = Clock::now();
                continue;
            }
            const auto drip_due = h.upgraded + milliseconds(50) * (h.dripped + 1);
            if (h.way == Dripped && h.dripped + 1 < dripped.size() && Clock::now() >= drip_due)
                (void)h.peer.write(dripped.substr(h.dripped++, 1));
        }
        std::this_thread::sleep_for(milliseconds(10));
    }
    milliseconds latest{0};
    for (std::size_t i = 0; i < held.size(); ++i) {
        ASSERT_TRUE(held[i].closed) << "connection " << i << " was never closed";
        const auto open_for =
            std::chrono::duration_cast<milliseconds>(*held[i].closed - held[i].upgraded);
        latest = std::max(latest, open_for);
        EXPECT_LT(open_for, held[i].way == Dripped ? options.hello_limit + std::chrono::seconds(1)
                                                   : milliseconds(1000))
            << "connection " << i;
    }
    std::cout << "the last of 16 closed " << latest.count() << " ms after its upgrade\n";

    const auto started = Clock::now();
    auto phone = connected(keys, "phone-1");
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(2));
}

// 128 connections from 32 addresses that break their HELLO step and keep their sockets open hold
// nothing: the server closes each at once, and a phone right after them is welcomed within a second.
TEST_F(LinkServerLimitsTest, BrokenHandshakesAreClosedAtOnce) {
    start();
    const PhoneKeyPair keys = PhoneKeyPair::generate();
    pair(keys, "phone-1");
    const std::string breaks[] = {test::masked_frame_head(0x88, 0), std::string("\x81\x05hello", 7),
                                  test::masked_frame_head(0x81, 16u << 20)};
    std::vector<RawPeer> peers(128);
    for (std::size_t i = 0; i < peers.size(); ++i) {
        ASSERT_TRUE(peers[i].connect("127.0.2." + std::to_string(1 + i / 4), link->link_port()));
        ASSERT_TRUE(peers[i].upgrade()) << i;
        ASSERT_TRUE(peers[i].write(breaks[i % 3])) << i;
    }
    const auto after = Clock::now();
    auto phone = connected(keys, "phone-1");
    EXPECT_LT(Clock::now() - after, std::chrono::seconds(1));
    auto none_held = [&] {
        const auto open = test::held_by_server(link->link_port());
        return std::none_of(peers.begin(), peers.end(),
                            [&](const RawPeer& p) { return open.contains(p.local_port()); });
    };
    EXPECT_TRUE(eventually(none_held, std::chrono::seconds(1)));
}

// 48 connections that present a proven phone's key from 48 addresses (candidates, which have proven
// nothing) each send the head of a 16 MiB message and 4 MiB of it: until its proof a connection
// reads messages of 64 KiB at most, so each is closed at the head and the server's memory hardly
// grows; the phone is answered throughout.
TEST_F(LinkServerLimitsTest, CandidatesCannotMakeTheServerHoldLargeMessages) {
    if (!test_support::measuring_here()) return;
    start();
    const PhoneKeyPair keys = PhoneKeyPair::generate();
    pair(keys, "phone-1");
    auto phone = connected(keys, "phone-1");
    auto pinged = [&] { return test::pinged(*phone, "phone-1"); };
    ASSERT_TRUE(pinged());
    PhoneKeyPair impostor = PhoneKeyPair::generate();
    impostor.public_key = keys.public_key;
    HelloOptions hello;
    hello.device_id = "phone-1";
    const std::string hello_text = FakePhone(link->link_port(), impostor).hello_json(hello);
    const std::string body(4u << 20, 'x');

    const std::uint64_t before = test_support::resident_bytes();
    test_support::PeakResidentMemory peak;
    std::vector<RawPeer> candidates(48);
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        RawPeer& peer = candidates[i];
        ASSERT_TRUE(peer.connect("127.0.3." + std::to_string(1 + i), link->link_port()));
        ASSERT_TRUE(peer.upgrade()) << i;
        ASSERT_TRUE(peer.write(test::masked_frame_head(0x81, hello_text.size()) + hello_text));
        // The server closes the connection at the head: the rest may not get through.
        (void)peer.write(test::masked_frame_head(0x81, 16u << 20) + body);
        if (i % 8 == 7) {
            EXPECT_TRUE(pinged()) << i;
        }
    }
    EXPECT_TRUE(pinged());
    const std::uint64_t highest = peak.stop();
    std::cout << "resident memory grew by " << (highest - std::min(highest, before)) / 1024
              << " KiB\n";
    EXPECT_LT(highest - std::min(highest, before), 32u * 1024 * 1024)
        << "before " << before << ", highest " << highest;
    EXPECT_EQ(link->connected_device("phone-1")->pubkey_b64, keys.public_b64());
}

// 64 addresses each keep 4 connections in the handshake (TCP only; upgraded and silent; upgraded
// after 4.8 s), each reopened the moment the server closes it. The budget is full all the time, but
// a newcomer is never refused: a guest of one of the 64 addresses makes room. A phone that tries
// every 100 ms is welcomed within 2 s in at least 9 of 10 tries, and the server's memory hardly
// grows.
TEST_F(LinkServerLimitsTest, ChurningHandshakesFrom64AddressesDoNotKeepAPhoneOut) {
    if (!test_support::measuring_here()) return;
    start();
    const PhoneKeyPair keys = PhoneKeyPair::generate();
    pair(keys, "phone-1");
    const std::uint16_t port = link->link_port();
    HelloOptions hello;
    hello.device_id = "phone-1";
    {
        FakePhone warm_up(port, keys);
        ASSERT_TRUE(warm_up.connect());
        ASSERT_TRUE(warm_up.handshake(hello, pc.public_b64()));
    }
    const std::uint64_t before = test_support::resident_bytes();
    test_support::PeakResidentMemory peak;

    enum Kind { TcpOnly, UpgradedAtOnce, UpgradedLate };
    struct Held {
        RawPeer peer;
        std::string address;
        Kind kind = TcpOnly;
        Clock::time_point opened;
        bool upgraded = false;
    };
    std::atomic<bool> done{false};
    std::atomic<std::size_t> reopened{0};
    // One thread plays all 64 addresses.
    std::thread host([&] {
        std::vector<Held> held(256);
        auto open = [&](Held& h) {
            h.upgraded = false;
            if (!h.peer.connect(h.address, port)) return;
            h.opened = Clock::now();
            if (h.kind == UpgradedAtOnce) h.upgraded = h.peer.write(test::kUpgradeRequest);
        };
        for (std::size_t i = 0; i < held.size(); ++i) {
            held[i].address = "127.0.1." + std::to_string(1 + i / 4);
            held[i].kind = static_cast<Kind>(i % 3);
            open(held[i]);
        }
        std::vector<pollfd> fds(held.size());
        while (!done) {
            for (std::size_t i = 0; i < held.size(); ++i)
                fds[i] = pollfd{held[i].peer.fd(), POLLIN, 0};
            (void)::poll(fds.data(), fds.size(), 5);
            for (std::size_t i = 0; i < held.size(); ++i) {
                Held& h = held[i];
                if (h.peer.fd() < 0 || ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0 &&
                                        h.peer.closed_by_server())) {
                    open(h);
                    ++reopened;
                    continue;
                }
                if (h.kind == UpgradedLate && !h.upgraded &&
                    Clock::now() - h.opened >= milliseconds(4800))
                    h.upgraded = h.peer.write(test::kUpgradeRequest);
            }
        }
    });
    const Cleanup stop_host([&] {
        done = true;
        host.join();
    });
    // The budget full, and churning: as many connections reopened as the host holds.
    ASSERT_TRUE(eventually([&] { return reopened.load() >= 256; }, std::chrono::seconds(20)));
    const std::size_t reopened_before = reopened.load();

    const int welcomed = tries_in_time([&] {
        FakePhone phone(port, keys);
        const bool in = phone.connect() && phone.handshake(hello, pc.public_b64());
        if (in) (void)phone.send_close();
        return in;
    });
    done = true;
    const std::uint64_t highest = peak.stop();
    std::cout << "resident memory grew by " << (highest - std::min(highest, before)) / 1024
              << " KiB; " << reopened.load() << " connections reopened\n";
    EXPECT_GE(welcomed, 9);
    EXPECT_GT(reopened.load(), reopened_before) << "the server went on closing guests";
    EXPECT_LT(highest - std::min(highest, before), 16u * 1024 * 1024)
        << "before " << before << ", highest " << highest;
}

// A host sprays connections from 64 addresses as fast as the server takes them, TCP only and then
// upgraded at once. The guest that makes room comes from one of the host's addresses, which hold
// more than the phone's, so a phone that waits 100 ms before its HELLO and 100 ms before its first
// frame is proven within 2 s in at least 9 of 10 tries, each way, and one that only listens after
// its WELCOME stays connected through 20 s of spraying. The server's memory hardly grows.
TEST_F(LinkServerLimitsTest, ASprayFrom64AddressesKeepsNoPhoneOut) {
    if (!test_support::measuring_here()) return;
    start();
    const PhoneKeyPair keys = PhoneKeyPair::generate();
    const PhoneKeyPair listening_keys = PhoneKeyPair::generate();
    pair(keys, "phone-1");
    pair(listening_keys, "phone-2");
    const std::uint16_t port = link->link_port();
    {
        FakePhone warm_up(port, keys);
        ASSERT_TRUE(warm_up.connect());
        ASSERT_TRUE(warm_up.handshake(test::hello_as("phone-1"), pc.public_b64()));
    }
    const std::uint64_t before = test_support::resident_bytes();
    test_support::PeakResidentMemory peak;

    std::unique_ptr<FakePhone> listening;
    Clock::time_point listening_since;
    for (const bool upgrade : {false, true}) {
        SCOPED_TRACE(upgrade ? "upgraded at once" : "TCP only");
        test::ConnectionSpray spray({.port = port, .upgrade = upgrade});
        // The budget full, and churning.
        ASSERT_TRUE(eventually([&] { return spray.opened() >= 2048; }, std::chrono::seconds(20)));
        if (!listening) {
            listening = std::make_unique<FakePhone>(port, listening_keys);
            listening->from_address("127.0.0.2");
            ASSERT_TRUE(listening->connect());
            ASSERT_TRUE(listening->handshake(test::hello_as("phone-2"), pc.public_b64()));
            listening_since = Clock::now();
        }
        const int proven = tries_in_time([&] {
            FakePhone phone(port, keys);
            if (!phone.connect()) return false;
            std::this_thread::sleep_for(milliseconds(100));
            if (!phone.handshake(test::hello_as("phone-1"), pc.public_b64())) return false;
            std::this_thread::sleep_for(milliseconds(100));
            const bool in = test::pinged(phone, "phone-1");
            if (in) (void)phone.send_close();
            return in;
        });
        std::cout << spray.opened() << " connections, " << static_cast<int>(spray.per_second())
                  << " a second\n";
        EXPECT_GE(proven, 9);
        if (upgrade) {
            while (Clock::now() - listening_since < std::chrono::seconds(20))
                std::this_thread::sleep_for(milliseconds(100));
        }
    }
    const std::uint64_t highest = peak.stop();
    std::cout << "resident memory grew by " << (highest - std::min(highest, before)) / 1024
              << " KiB\n";
    ASSERT_TRUE(listening);
    EXPECT_TRUE(test::pinged(*listening, "phone-2")) << "the listening phone kept its connection";
    EXPECT_LT(highest - std::min(highest, before), 16u * 1024 * 1024)
        << "before " << before << ", highest " << highest;
}

// A host with 16 addresses, each holding its 4 handshakes with upgraded connections that send
// nothing (renewed as the server ends them) and 50 more connections queued behind them: a paired
// phone from another address is welcomed within 2 s, every time, and the server's memory hardly
// grows.
TEST_F(LinkServerLimitsTest, SixteenAddressesAtTheirCapDoNotKeepAPhoneOut) {
    if (!test_support::measuring_here()) return;
    LinkServerOptions options = test::loopback();
    options.hello_limit = milliseconds(1000);
    options.upgrade_limit = milliseconds(1000);
    start(options);
    const PhoneKeyPair keys = PhoneKeyPair::generate();
    pair(keys, "phone-1");
    const std::uint16_t port = link->link_port();
    // A first phone, before anything is measured: what any first connection sets up once is not
    // growth.
    {
        FakePhone warm_up(port, keys);
        ASSERT_TRUE(warm_up.connect());
        HelloOptions hello;
        hello.device_id = "phone-1";
        ASSERT_TRUE(warm_up.handshake(hello, pc.public_b64()));
    }
    const std::uint64_t before = test_support::resident_bytes();
    test_support::PeakResidentMemory peak;

    // One thread plays the whole host (more threads would measure the sanitizer's per-thread
    // memory instead).
    std::atomic<bool> done{false};
    std::atomic<std::size_t> renewed{0};
    std::thread host([&] {
        struct Address {
            std::string name;
            std::vector<RawPeer> upgraded = std::vector<RawPeer>(4);
            std::vector<RawPeer> queued = std::vector<RawPeer>(50);
        };
        std::vector<Address> addresses(16);
        for (int a = 0; a < 16; ++a)
            addresses[a].name = "127.0.0." + std::to_string(2 + a);
        while (!done) {
            for (Address& address : addresses) {
                for (RawPeer& peer : address.upgraded) {
                    if (peer.fd() >= 0 && !peer.closed_by_server()) continue;
                    if (peer.connect(address.name, port) && peer.upgrade(milliseconds(500)))
                        ++renewed;
                }
                for (RawPeer& peer : address.queued)
                    if (peer.fd() < 0 || peer.closed_by_server())
                        (void)peer.connect(address.name, port);
            }
            std::this_thread::sleep_for(milliseconds(20));
        }
    });
    // A failed assertion leaves early: the host is stopped and joined on every path.
    const Cleanup stop_host([&] {
        done = true;
        host.join();
    });
    std::this_thread::sleep_for(milliseconds(1500));  // every address at its cap, and renewing

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const auto started = Clock::now();
        FakePhone phone(port, keys);
        auto up = phone.connect();
        ASSERT_TRUE(up) << up.error();
        HelloOptions hello;
        hello.device_id = "phone-1";
        auto welcome = phone.handshake(hello, pc.public_b64());
        ASSERT_TRUE(welcome) << welcome.error();
        const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - started);
        std::cout << "welcomed after " << took.count() << " ms\n";
        EXPECT_LT(took, std::chrono::seconds(2));
        std::this_thread::sleep_for(milliseconds(700));
    }
    done = true;
    const std::uint64_t highest = peak.stop();
    EXPECT_GT(renewed.load(), 64u) << "the held connections were renewed";
    std::cout << "resident memory grew by " << (highest - std::min(highest, before)) / 1024
              << " KiB; " << renewed.load() << " upgraded connections\n";
    EXPECT_LT(highest - std::min(highest, before), 16u * 1024 * 1024)
        << "before " << before << ", highest " << highest;
}

}  // namespace
}  // namespace yelt::link

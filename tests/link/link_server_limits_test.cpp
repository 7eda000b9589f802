// What a phone, or anyone on the network, can make the link server hold: a phone that stops
// reading is closed after the stall limit while other phones go on; connections that never finish
// a HELLO hold little memory and write little log.

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/logging.hpp"
#include "common/runtime.hpp"
#include "link/handshake.hpp"
#include "link/link_server.hpp"
#include "link/link_server_fixture.hpp"
#include "link/paired_store.hpp"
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
using test_support::FakePhone;
using test_support::HelloOptions;
using test_support::PhoneKeyPair;

class LinkServerLimitsTest : public test::LinkServerFixture {
  protected:
    using LinkServerFixture::connected;

    std::unique_ptr<FakePhone> connected(const PhoneKeyPair& keys, std::string device_id) {
        HelloOptions hello;
        hello.device_id = std::move(device_id);
        hello.device_name = "Pixel";
        return connected(keys, hello);
    }

    std::uintmax_t log_bytes(const std::filesystem::path& dir) const {
        std::uintmax_t total = 0;
        for (const auto& entry : std::filesystem::directory_iterator(dir))
            total += entry.file_size();
        return total;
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
// refused one by one, holding little of the PC's memory, with at most 16 handshakes at a time.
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

}  // namespace
}  // namespace yelt::link

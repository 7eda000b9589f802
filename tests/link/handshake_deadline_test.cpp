#include "link/handshake_deadline.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "link/raw_peer.hpp"
#include "support/fake_phone.hpp"
#include "support/run_async.hpp"

namespace yelt::link {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

struct StepEnd {
    std::string read;  // the text read, or the error's text
    bool expired = false;
    bool answered = false;  // a text could be written afterwards
};

// Accepts one connection on `port`'s listener, upgrades it, and reads one message under a
// deadline of `limit`; then tries to answer on the same connection.
asio::awaitable<StepEnd> read_one_under_deadline(std::shared_ptr<std::atomic<std::uint16_t>> port,
                                                 milliseconds limit) {
    auto executor = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor acceptor(executor, {asio::ip::make_address_v4("127.0.0.1"), 0});
    port->store(acceptor.local_endpoint().port());
    auto [accept_ec, socket] = co_await acceptor.async_accept(kUseTuple);
    StepEnd end;
    if (accept_ec) {
        end.read = accept_ec.message();
        co_return end;
    }
    auto conn = std::make_shared<LinkConnection>(std::move(socket));
    auto upgrading = conn->upgrade();
    const ErrorCode upgrade_ec = co_await std::move(upgrading);
    if (upgrade_ec) {
        end.read = upgrade_ec.message();
        co_return end;
    }
    {
        const HandshakeDeadline deadline(conn, Clock::now() + limit);
        auto reading = conn->read();
        const LinkConnection::Read got = co_await std::move(reading);
        end.expired = deadline.expired();
        end.read = got.ec ? got.ec.message() : std::string(conn->message());
    }
    if (end.expired) co_return end;
    auto writing = conn->write_text("answer");
    const ErrorCode write_ec = co_await std::move(writing);
    end.answered = !write_ec;
    co_return end;
}

// The WebSocket layer answers a close frame and then reads on until the peer closes, whatever a
// cancel says: at the limit the socket is closed under it, within a second.
TEST(HandshakeDeadlineTest, AStepThatTheWebSocketLayerKeepsOpenIsClosedAtTheLimit) {
    const milliseconds limit(300);
    auto port = std::make_shared<std::atomic<std::uint16_t>>(0);
    std::optional<Clock::time_point> closed;
    Clock::time_point upgraded;
    std::thread peer_side([&] {
        while (port->load() == 0)
            std::this_thread::sleep_for(milliseconds(1));
        test::RawPeer peer;
        ASSERT_TRUE(peer.connect("127.0.0.2", port->load()));
        ASSERT_TRUE(peer.upgrade());
        upgraded = Clock::now();
        ASSERT_TRUE(peer.write(test::masked_frame_head(0x88, 0)));
        const auto give_up = upgraded + std::chrono::seconds(10);
        while (!closed && Clock::now() < give_up) {
            if (!test::held_by_server(port->load()).contains(peer.local_port()))
                closed = Clock::now();
            std::this_thread::sleep_for(milliseconds(5));
        }
    });
    const StepEnd end = test_support::run_async(read_one_under_deadline(port, limit));
    peer_side.join();
    EXPECT_TRUE(end.expired) << end.read;
    ASSERT_TRUE(closed);
    EXPECT_GE(*closed - upgraded, limit);
    EXPECT_LT(*closed - upgraded, limit + std::chrono::seconds(1));
}

// A HELLO that is there before a limit of zero: the read completes, the limit's timer finds
// nothing to end, and the connection goes on.
TEST(HandshakeDeadlineTest, AStepThatCompletedAtTheLimitStands) {
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        auto port = std::make_shared<std::atomic<std::uint16_t>>(0);
        std::string answer;
        std::thread peer_side([&] {
            while (port->load() == 0)
                std::this_thread::sleep_for(milliseconds(1));
            test::RawPeer peer;
            ASSERT_TRUE(peer.connect("127.0.0.1", port->load()));
            const std::string request =
                "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: "
                "Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                "Sec-WebSocket-Version: 13\r\n\r\n";
            ASSERT_TRUE(peer.write(request + test_support::FakePhone::frame_text("hello")));
            const auto give_up = Clock::now() + std::chrono::seconds(10);
            std::string got;
            while (got.find("answer") == std::string::npos && Clock::now() < give_up) {
                char chunk[512];
                const ssize_t n = ::recv(peer.fd(), chunk, sizeof chunk, MSG_DONTWAIT);
                if (n > 0) got.append(chunk, static_cast<std::size_t>(n));
                if (n == 0) break;
                std::this_thread::sleep_for(milliseconds(1));
            }
            answer = got;
        });
        const StepEnd end = test_support::run_async(read_one_under_deadline(port, milliseconds(0)));
        peer_side.join();
        EXPECT_EQ(end.read, "hello");
        EXPECT_FALSE(end.expired);
        EXPECT_TRUE(end.answered);
        EXPECT_NE(answer.find("answer"), std::string::npos);
    }
}

}  // namespace
}  // namespace yelt::link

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

#include "link/admission.hpp"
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
    conn->limit_messages(kGuestMessageBytes);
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

// A peer that closes, or breaks the protocol, and then keeps its socket open holds nothing: the
// WebSocket layer answers and the socket is closed at once, long before the limit. A peer that
// sends nothing is closed at the limit.
TEST(HandshakeDeadlineTest, ABrokenStepEndsAtOnceAndASilentOneAtTheLimit) {
    const milliseconds limit(3000);
    struct Case {
        const char* what;
        std::string bytes;
        bool at_limit;
    };
    const Case cases[] = {
        {"a close frame", test::masked_frame_head(0x88, 0), false},
        {"an unmasked frame", std::string("\x81\x05hello", 7), false},
        {"the head of an oversized frame", test::masked_frame_head(0x81, 16u << 20), false},
        {"nothing", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto port = std::make_shared<std::atomic<std::uint16_t>>(0);
        std::optional<Clock::time_point> closed;
        Clock::time_point upgraded;
        std::thread peer_side([&] {
            while (port->load() == 0)
                std::this_thread::sleep_for(milliseconds(1));
            test::RawPeer peer;
            if (!peer.connect("127.0.0.2", port->load()) || !peer.upgrade()) return;
            upgraded = Clock::now();
            if (!peer.write(c.bytes)) return;
            const auto give_up = upgraded + std::chrono::seconds(10);
            while (!closed && Clock::now() < give_up) {
                if (!test::held_by_server(port->load()).contains(peer.local_port()))
                    closed = Clock::now();
                std::this_thread::sleep_for(milliseconds(5));
            }
        });
        const StepEnd end = test_support::run_async(read_one_under_deadline(port, limit));
        peer_side.join();
        ASSERT_TRUE(closed);
        EXPECT_EQ(end.expired, c.at_limit) << end.read;
        if (c.at_limit) {
            EXPECT_GE(*closed - upgraded, limit);
            EXPECT_LT(*closed - upgraded, limit + std::chrono::seconds(1));
        } else {
            EXPECT_LT(*closed - upgraded, std::chrono::seconds(1));
        }
    }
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
            const std::string request(test::kUpgradeRequest);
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

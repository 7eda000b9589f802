#include "link/session_ping.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <thread>

#include "common/spawn.hpp"
#include "support/fake_phone.hpp"
#include "support/run_async.hpp"

namespace yelt::link {
namespace {

using std::chrono::milliseconds;
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr milliseconds kLimit{400};

struct PingCase {
    const char* what;
    bool phone_reads;       // a phone that reads answers pings
    bool waiting_for_room;  // the session reads nothing while a reception's disk catches up
    bool bridged;           // this program's relay bridge stands for the phone
    bool answers;
};

// The session's read loop, as far as pongs go.
asio::awaitable<void> read_on(std::shared_ptr<LinkConnection> conn) {
    for (;;) {
        auto reading = conn->read();
        const LinkConnection::Read got = co_await std::move(reading);
        if (got.ec) co_return;
    }
}

asio::awaitable<bool> ask(std::shared_ptr<std::atomic<std::uint16_t>> port, PingCase c) {
    auto executor = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor acceptor(executor, {asio::ip::make_address_v4("127.0.0.1"), 0});
    port->store(acceptor.local_endpoint().port());
    auto [accept_ec, socket] = co_await acceptor.async_accept(kUseTuple);
    if (accept_ec) co_return false;
    auto conn = std::make_shared<LinkConnection>(std::move(socket));
    auto upgrading = conn->upgrade();
    const ErrorCode upgrade_ec = co_await std::move(upgrading);
    if (upgrade_ec) co_return false;
    SessionPing ping(conn, c.bridged);
    conn->set_waiting_for_room(c.waiting_for_room);
    if (!c.waiting_for_room) async::spawn(executor, "test session reads", read_on(conn));
    const bool answers = co_await ping.answers_within(kLimit);
    conn->close();
    co_return answers;
}

// A phone that reads answers; one that does not is dead, unless the session could not have seen
// its answer: it reads nothing while it waits for disk room, or the phone is behind this
// program's relay bridge, which answers for it and may be waiting for the relay's room.
TEST(SessionPingTest, OnlyASessionThatCouldHaveAnsweredIsJudgedByItsSilence) {
    const PingCase cases[] = {
        {"phone reads", true, false, false, true},
        {"phone silent", false, false, false, false},
        {"phone silent, session waits for disk room", false, true, false, true},
        {"phone silent behind a relay bridge", false, false, true, true},
    };
    for (const PingCase& c : cases) {
        SCOPED_TRACE(c.what);
        auto port = std::make_shared<std::atomic<std::uint16_t>>(0);
        std::atomic<bool> asked{false};
        std::thread phone_side([&] {
            while (port->load() == 0)
                std::this_thread::sleep_for(milliseconds(1));
            test_support::FakePhone phone(port->load());
            ASSERT_TRUE(phone.connect());
            if (c.phone_reads) {
                (void)phone.read_text(std::chrono::seconds(10));  // until the server closes
            } else {
                while (!asked)
                    std::this_thread::sleep_for(milliseconds(5));
            }
        });
        const bool answers = test_support::run_async(ask(port, c));
        asked = true;
        phone_side.join();
        EXPECT_EQ(answers, c.answers);
    }
}

}  // namespace
}  // namespace yelt::link

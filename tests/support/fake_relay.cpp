#include "support/fake_relay.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "common/spawn.hpp"

namespace yelt::test_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Completions come back as tuples holding the error code rather than throwing, so every failure is
// a value the coroutine checks.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kStateUp = R"({"state":"up"})";
constexpr std::string_view kStateDown = R"({"state":"down"})";
// A member that has more than this waiting for it holds back the others of its room: the relay
// reads nothing more from them until it has taken its queue down, as a real relay passes a
// client's back-pressure on.
constexpr std::size_t kMemberBacklog = 256 * 1024;
constexpr std::chrono::milliseconds kBackPressurePoll{2};

// Takes the value after the first "room=" up to any '&'. For example, "/?room=abc&x=1" gives
// "abc". A target without "room=" gives "", and all such members share one room.
std::string room_of(std::string_view target) {
    const auto at = target.find("room=");
    if (at == std::string_view::npos) return "";
    const std::string_view rest = target.substr(at + 5);
    return std::string(rest.substr(0, rest.find('&')));
}

struct Outgoing {
    enum class Kind : std::uint8_t { Text, Binary, Close };
    Kind kind;
    std::string data;
};

// One client; touched on the relay's thread only.
struct Member {
    // Beast needs the tcp_stream layer for its timers, so the accepted socket is moved into one.
    explicit Member(tcp::socket socket) : ws(beast::tcp_stream(std::move(socket))) {}
    websocket::stream<beast::tcp_stream> ws;
    std::string room;
    std::deque<Outgoing> queue;
    // The size is subtracted only once a write finishes, so a message being written still counts
    // toward the backlog.
    std::size_t queued_bytes = 0;  // of `queue` and the write in progress
    bool writing = false;
    bool gone = false;
    bool in_room = false;
};

}  // namespace

struct FakeRelay::State {
    asio::io_context ioc;
    // Keeps ioc.run from returning while there is no pending work, for example before anything has
    // connected.
    asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
    tcp::acceptor acceptor{ioc};
    std::uint16_t port = 0;
    bool refusing = false;                                      // relay thread only
    bool paused = false;                                        // relay thread only
    std::multimap<std::string, std::shared_ptr<Member>> rooms;  // relay thread only

    mutable std::mutex mutex;
    std::vector<std::string> targets;  // guarded by mutex
    std::vector<Message> received;     // guarded by mutex
    std::size_t open = 0;              // guarded by mutex
    std::size_t flooded = 0;           // guarded by mutex
    std::size_t received_count = 0;    // guarded by mutex
    bool keeping = true;               // guarded by mutex

    std::thread thread;

    // Runs `job` on the relay's thread and waits for it.
    template <typename F>
    void on_thread(F job) {
        // The job is captured by reference, which is sound only because this call waits for it to
        // finish. Calling it from the relay thread itself would wait on a job that thread never
        // gets to run.
        std::promise<void> done;
        asio::post(ioc, [&] {
            job();
            done.set_value();
        });
        done.get_future().wait();
    }
};

namespace {

using State = FakeRelay::State;

asio::awaitable<void> drain(State* state, std::shared_ptr<Member> member) {
    // Each message is popped before its write, so enqueue can keep appending while a write is in
    // flight.
    while (!member->queue.empty() && !member->gone) {
        Outgoing next = std::move(member->queue.front());
        member->queue.pop_front();
        const std::size_t size = next.data.size();
        // A Close entry ends the drain after the closing handshake, and nothing queued behind it
        // is sent.
        if (next.kind == Outgoing::Kind::Close) {
            auto [ec] = co_await member->ws.async_close(websocket::close_code::normal, kUseTuple);
            (void)ec;
            break;
        }
        member->ws.text(next.kind == Outgoing::Kind::Text);
        auto buffer = asio::buffer(next.data);
        auto [ec, written] = co_await member->ws.async_write(buffer, kUseTuple);
        member->queued_bytes -= size;
        if (ec) break;
    }
    // Clearing this lets the next enqueue start a new drain, so there is never more than one
    // writer per member.
    member->writing = false;
    (void)state;
}

void enqueue(State* state, const std::shared_ptr<Member>& member, Outgoing message) {
    // Messages for a member that has finished are dropped, so they never count toward its backlog.
    if (member->gone) return;
    member->queued_bytes += message.data.size();
    member->queue.push_back(std::move(message));
    if (member->writing) return;
    member->writing = true;
    async::spawn(state->ioc.get_executor(), "fake relay writer", drain(state, member));
}

void tell_room(State* state, const std::string& room, const Member* except, Outgoing message) {
    auto [first, last] = state->rooms.equal_range(room);
    // Each member gets its own copy of the message. With `except` null, every member of the room
    // receives it.
    for (auto it = first; it != last; ++it)
        if (it->second.get() != except) enqueue(state, it->second, message);
}

// Takes the member out of its room; those left are told when `tell` is set.
void leave_room(State* state, const std::shared_ptr<Member>& member, bool tell) {
    // The in_room guard makes repeated calls harmless, for example drop_all followed by serve's
    // own leave_room.
    if (!member->in_room) return;
    member->in_room = false;
    auto [first, last] = state->rooms.equal_range(member->room);
    for (auto it = first; it != last; ++it) {
        // Only this member's entry is erased. The room name is kept so that those still present
        // can be told.
        if (it->second == member) {
            state->rooms.erase(it);
            break;
        }
    }
    if (tell)
        tell_room(state, member->room, nullptr,
                  Outgoing{Outgoing::Kind::Text, std::string(kStateDown)});
}

// Whether a member of the room other than `except` has more than its backlog waiting.
bool room_backed_up(State* state, const std::string& room, const Member* except) {
    auto [first, last] = state->rooms.equal_range(room);
    for (auto it = first; it != last; ++it)
        if (it->second.get() != except && !it->second->gone &&
            it->second->queued_bytes > kMemberBacklog)
            return true;
    return false;
}

// Waits until no other member of the room is backed up (and, for a reader, until reading is no
// longer paused), or `stop` says to give up.
template <typename Stop>
asio::awaitable<void> wait_for_room_in(State* state, std::string room, const Member* except,
                                       bool reader, Stop stop) {
    asio::steady_timer poll(state->ioc);
    // Polls every 2 ms. A reader also waits while reading is paused. `stop` lets a reader give up
    // once it has left its room, and a timer error ends the wait early.
    while (((reader && state->paused) || room_backed_up(state, room, except)) && !stop()) {
        poll.expires_after(kBackPressurePoll);
        auto [ec] = co_await poll.async_wait(kUseTuple);
        if (ec) co_return;
    }
}

asio::awaitable<void> serve(State* state, tcp::socket socket) {
    auto member = std::make_shared<Member>(std::move(socket));
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    // The upgrade request is read by hand so that its target is available before accepting.
    auto [read_ec, read_size] =
        co_await http::async_read(member->ws.next_layer(), buffer, request, kUseTuple);
    if (read_ec) co_return;
    member->ws.read_message_max(64u << 20);
    auto [accept_ec] = co_await member->ws.async_accept(request, kUseTuple);
    if (accept_ec) co_return;
    const std::string target(request.target());
    member->room = room_of(target);
    {
        std::lock_guard lock(state->mutex);
        state->targets.push_back(target);
        ++state->open;
    }
    state->rooms.emplace(member->room, member);
    member->in_room = true;
    // Only the arrival of the second member triggers "up", and both members hear it. A third
    // arrival sends nothing.
    if (state->rooms.count(member->room) == 2)
        tell_room(state, member->room, nullptr,
                  Outgoing{Outgoing::Kind::Text, std::string(kStateUp)});

    for (;;) {
        auto left = [member] { return !member->in_room; };
        // Before each read, waits until no other member of the room is backed up and reading is
        // not paused. This is how back-pressure reaches the sender.
        auto room_free = wait_for_room_in(state, member->room, member.get(), true, left);
        co_await std::move(room_free);
        beast::flat_buffer message;
        auto [ec, size] = co_await member->ws.async_read(message, kUseTuple);
        if (ec) break;
        std::string data = beast::buffers_to_string(message.data());
        {
            std::lock_guard lock(state->mutex);
            ++state->received_count;
            // Whether the message was text is recorded, but it is always forwarded as binary.
            if (state->keeping)
                state->received.push_back(
                    FakeRelay::Message{member->room, member->ws.got_text(), data});
        }
        tell_room(state, member->room, member.get(),
                  Outgoing{Outgoing::Kind::Binary, std::move(data)});
    }
    // A read error or close ends the member. The others are told "down", and later enqueues to
    // this member are dropped.
    leave_room(state, member, true);
    member->gone = true;
    std::lock_guard lock(state->mutex);
    --state->open;
}

asio::awaitable<void> accept_loop(State* state) {
    for (;;) {
        auto [ec, socket] = co_await state->acceptor.async_accept(kUseTuple);
        if (ec) co_return;
        // A refused connection is accepted and closed at once, so the client sees the connection
        // end rather than a refusal.
        if (state->refusing) {
            beast::error_code ignored;
            socket.close(ignored);
            continue;
        }
        async::spawn(state->ioc.get_executor(), "fake relay connection",
                     serve(state, std::move(socket)));
    }
}

}  // namespace

FakeRelay::FakeRelay() : state_(std::make_unique<State>()) {
    // Port 0 lets the system choose a free port, which port() then reports.
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    state_->acceptor.open(endpoint.protocol());
    state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    state_->acceptor.bind(endpoint);
    state_->acceptor.listen();
    state_->port = state_->acceptor.local_endpoint().port();
    async::spawn(state_->ioc.get_executor(), "fake relay", accept_loop(state_.get()));
    state_->thread = std::thread([state = state_.get()] { state->ioc.run(); });
}

FakeRelay::~FakeRelay() {
    // Stopping the io_context abandons any coroutines still pending before the thread is joined.
    state_->ioc.stop();
    state_->thread.join();
}

std::uint16_t FakeRelay::port() const {
    return state_->port;
}

std::string FakeRelay::url() const {
    return "ws://127.0.0.1:" + std::to_string(state_->port);
}

std::vector<std::string> FakeRelay::targets() const {
    std::lock_guard lock(state_->mutex);
    return state_->targets;
}

std::size_t FakeRelay::upgrades() const {
    std::lock_guard lock(state_->mutex);
    // Each successful upgrade records exactly one target, so this counts upgrades.
    return state_->targets.size();
}

std::size_t FakeRelay::open_connections() const {
    std::lock_guard lock(state_->mutex);
    return state_->open;
}

std::vector<FakeRelay::Message> FakeRelay::received() const {
    std::lock_guard lock(state_->mutex);
    return state_->received;
}

std::size_t FakeRelay::received_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->received_count;
}

void FakeRelay::keep_received(bool keep) {
    std::lock_guard lock(state_->mutex);
    state_->keeping = keep;
}

void FakeRelay::pause_reading(bool paused) {
    state_->on_thread([&] { state_->paused = paused; });
}

void FakeRelay::set_refusing(bool refusing) {
    state_->on_thread([&] { state_->refusing = refusing; });
}

void FakeRelay::drop_all(Drop how) {
    State* state = state_.get();
    state->on_thread([&] {
        std::vector<std::shared_ptr<Member>> members;
        // Members are copied out first because leave_room erases entries from `rooms`.
        for (auto& [room, member] : state->rooms)
            members.push_back(member);
        for (auto& member : members) {
            // The relay forgets the whole room at once: nobody is told about the others.
            leave_room(state, member, false);
            if (how == Drop::Close) {
                enqueue(state, member, Outgoing{Outgoing::Kind::Close, {}});
                continue;
            }
            auto& socket = beast::get_lowest_layer(member->ws).socket();
            beast::error_code ignored;
            if (how == Drop::Reset) {
                // A zero linger makes close send a reset instead of an orderly end.
                socket.set_option(asio::socket_base::linger(true, 0), ignored);
                socket.close(ignored);
            } else {
                // The client reads the end of the stream, then closes its side.
                socket.shutdown(tcp::socket::shutdown_send, ignored);
            }
        }
    });
}

asio::awaitable<void> flood_room(State* state, std::string room, std::size_t message_bytes,
                                 std::size_t count) {
    // With `except` null, the back-pressure wait covers every member, and reading pauses do not
    // apply. Sending stops early once the room is empty, and `flooded` counts messages actually
    // sent.
    const std::string message(message_bytes, 'f');
    for (std::size_t i = 0; i < count; ++i) {
        auto never = [] { return false; };
        auto room_free = wait_for_room_in(state, room, nullptr, false, never);
        co_await std::move(room_free);
        if (state->rooms.count(room) == 0) break;
        tell_room(state, room, nullptr, Outgoing{Outgoing::Kind::Binary, message});
        std::lock_guard lock(state->mutex);
        ++state->flooded;
    }
}

void FakeRelay::flood(const std::string& room, std::size_t message_bytes, std::size_t count) {
    State* state = state_.get();
    // The flood starts on the relay thread and goes on after this call returns, so tests poll
    // flooded() to follow it.
    state->on_thread([&] {
        async::spawn(state->ioc.get_executor(), "fake relay flood",
                     flood_room(state, room, message_bytes, count));
    });
}

std::size_t FakeRelay::flooded() const {
    std::lock_guard lock(state_->mutex);
    return state_->flooded;
}

void FakeRelay::send_to_room(const std::string& room, std::string data, bool text) {
    State* state = state_.get();
    state->on_thread([&] {
        const auto kind = text ? Outgoing::Kind::Text : Outgoing::Kind::Binary;
        // Goes to every member of the room. A room with no members makes this a no-op.
        tell_room(state, room, nullptr, Outgoing{kind, std::move(data)});
    });
}

}  // namespace yelt::test_support

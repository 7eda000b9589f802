// The PC's resident memory while a file is shared to phones that have stopped reading (phone apps
// put in the background): first to one on the local network, then, beside it, to one behind a
// relay, which passes the phone's back-pressure on. Each share waits for room in its phone's
// session, so each stalled phone holds its session's bound and the buffers between, not the file.
#include <fmt/format.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "common/base64.hpp"
#include "common/cancel_token.hpp"
#include "common/limited_wait.hpp"
#include "common/runtime.hpp"
#include "link/link_server.hpp"
#include "link/link_state.hpp"
#include "link/relay_bridge.hpp"
#include "link/relay_supervisor.hpp"
#include "link/wire_frame.hpp"
#include "paired_link.hpp"
#include "support/fake_phone.hpp"
#include "support/fake_relay.hpp"

namespace {

using namespace yelt;  // NOLINT: a benchmark file
using test_support::FakePhone;

constexpr std::uint64_t kShareBytes = 256ull << 20;
constexpr std::size_t kPiece = 49'152;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "link_relay_bench: %s\n", what.c_str());
    std::exit(1);
}

std::uint64_t resident_bytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

double mib(std::uint64_t bytes) {
    return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

// File pieces to `device`, each once its session has room, as a share sends them, until the
// file is sent or the token is cancelled.
asio::awaitable<void> share(std::shared_ptr<link::LinkState> link, std::string device,
                            async::CancelToken cancel,
                            std::shared_ptr<std::atomic<std::uint64_t>> sent) {
    const std::string piece = base64::encode(std::string(kPiece, 's'));
    for (std::uint64_t seq = 0; seq * kPiece < kShareBytes; ++seq) {
        json::Object payload{{"transfer_id", "bench"}, {"seq", seq}, {"b64", piece}};
        auto frame = link::new_wire_frame("pc", device, link::MsgKind::FileChunk, "task",
                                          json::Value(std::move(payload)));
        auto sending = link::send_when_room(link, device, std::move(frame));
        auto done = co_await async::unless_cancelled(std::move(sending), cancel);
        if (!done || !*done) co_return;
        *sent += kPiece;
    }
}

// Starts a share and returns once it has stopped making progress (the phone's side is full),
// with the bytes it got out.
std::uint64_t share_until_held(const async::Runtime& runtime,
                               const std::shared_ptr<link::LinkState>& link, std::string device,
                               const async::CancelToken& cancel,
                               std::vector<std::future<void>>& shares) {
    auto sent = std::make_shared<std::atomic<std::uint64_t>>(0);
    shares.push_back(asio::co_spawn(
        runtime.executor(), share(link, std::move(device), cancel, sent), asio::use_future));
    std::uint64_t seen = 0;
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        if (sent->load() == seen) return seen;
        seen = sent->load();
        if (seen >= kShareBytes) fail("the share went through to a phone that reads nothing");
    }
}

}  // namespace

int main() {
    const auto dir = yelt::bench::bench_folder("relay");
    const auto local_keys = test_support::PhoneKeyPair::generate();
    const auto relayed_keys = test_support::PhoneKeyPair::generate();
    auto paired =
        yelt::bench::paired_link(dir, {{"local", &local_keys}, {"relayed", &relayed_keys}});
    const auto& pc = paired.pc;
    auto link = paired.link;

    test_support::FakeRelay relay;
    relay.keep_received(false);
    async::Runtime runtime(2);
    link::LinkServerOptions options;
    options.stall_limit = std::chrono::minutes(10);  // the stalled phones stay for the figure
    yelt::bench::start_loopback_server(runtime, link, options);
    auto room = link::relay_room_id(pc.secret, relayed_keys.public_key);
    if (!room) fail("room: " + room.error());
    link::RelayOptions relay_options;
    relay_options.stall_limit = std::chrono::minutes(10);
    async::CancelToken stop_bridge;
    link::spawn_relay_bridge(runtime.executor(), relay.url(), *room, link, relay_options,
                             stop_bridge);
    while (relay.upgrades() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    auto connect = [&](const test_support::PhoneKeyPair& keys, std::string id, bool relayed) {
        auto phone = std::make_unique<FakePhone>(relayed ? relay.port() : link->link_port(), keys);
        if (relayed) phone->via_relay(*room);
        if (auto up = phone->connect(); !up) fail("connect: " + up.error());
        test_support::HelloOptions hello;
        hello.device_id = std::move(id);
        hello.device_name = "Phone";
        if (auto welcome = phone->handshake(hello, pc.public_b64()); !welcome)
            fail("handshake: " + welcome.error());
        // Its first frame proves its key, as a phone's does right after the WELCOME.
        const std::string ping = link::wire_frame_to_json(link::new_wire_frame(
            hello.device_id.value_or(""), "pc", link::MsgKind::Ping, std::nullopt,
            json::Value(json::Object{})));
        if (auto sent = phone->send_frame(ping); !sent) fail("ping: " + sent.error());
        return phone;
    };
    auto local = connect(local_keys, "local", false);
    auto relayed = connect(relayed_keys, "relayed", true);
    while (!link->connected_device("relayed"))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    async::CancelToken cancel;
    std::vector<std::future<void>> shares;
    const std::uint64_t start = resident_bytes();
    const std::uint64_t local_out = share_until_held(runtime, link, "local", cancel, shares);
    const std::uint64_t with_local = resident_bytes();
    const std::uint64_t relayed_out = share_until_held(runtime, link, "relayed", cancel, shares);
    const std::uint64_t with_both = resident_bytes();
    const double local_mib = mib(with_local - std::min(with_local, start));
    const double relayed_mib = mib(with_both - std::min(with_both, with_local));

    fmt::print(
        "shares of {} MiB to phones that read nothing: {:.1f} MiB went out to the local phone "
        "before it held the share, {:.1f} MiB to the relayed one; resident growth {:.1f} MiB for "
        "the local phone, {:.1f} MiB more for the relayed one beside it\n",
        kShareBytes >> 20, mib(local_out), mib(relayed_out), local_mib, relayed_mib);
    cancel.cancel();
    for (auto& done : shares)
        done.wait();
    stop_bridge.cancel();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    runtime.stop();
    std::filesystem::remove_all(dir);
    fmt::print("summary: resident growth, stalled local phone | {:.1f} MiB | <= 32 MiB\n",
               local_mib);
    fmt::print(
        "summary: resident growth, stalled relayed phone beside it | {:.1f} MiB | <= 32 MiB\n",
        relayed_mib);
    return 0;
}

// What a spray of connections costs a phone: the time from a phone's connect to its proof (its
// first frame answered) while a host opens connections from 64 addresses as fast as the server
// takes them, TCP only and upgraded at once, beside the same time with no spray; and what choosing
// the guest that makes room costs a newcomer when the guest budget is full.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/runtime.hpp"
#include "link/connection_spray.hpp"
#include "link/guest_budget.hpp"
#include "link/link_server.hpp"
#include "link/link_state.hpp"
#include "link/wire_frame.hpp"
#include "median_time.hpp"
#include "paired_link.hpp"
#include "support/fake_phone.hpp"

namespace {

using namespace yelt;  // NOLINT: a benchmark file
using test_support::FakePhone;
using Clock = std::chrono::steady_clock;

constexpr int kTries = 21;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "link_spray_bench: %s\n", what.c_str());
    std::exit(1);
}

// The median time, in milliseconds, from a phone's connect to the answer to its first frame.
double connect_to_proof(std::uint16_t port, const test_support::PhoneKeyPair& keys,
                        const std::string& pc_public_b64) {
    const std::string ping = link::wire_frame_to_json(link::new_wire_frame(
        "phone-1", "pc", link::MsgKind::Ping, std::nullopt, json::Value(json::Object{})));
    test_support::HelloOptions hello;
    hello.device_id = "phone-1";
    std::vector<double> times;
    for (int i = 0; i < kTries; ++i) {
        FakePhone phone(port, keys);
        const auto started = Clock::now();
        if (auto up = phone.connect(); !up) fail("connect: " + up.error());
        if (auto welcome = phone.handshake(hello, pc_public_b64); !welcome)
            fail("handshake: " + welcome.error());
        if (auto sent = phone.send_frame(ping); !sent) fail("ping: " + sent.error());
        for (;;) {
            auto text = phone.read_frame();
            if (!text) fail("read: " + text.error());
            if (text->find("\"type\":\"ping\"") != std::string::npos) break;
        }
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
        (void)phone.send_close();
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// Seconds per admission into a budget of 128 places, 4 per address, from 64 addresses: with a
// place always free (nothing to choose), and full (every admission scans the 128 guests for the
// one that makes room). The places are kept, so the budget stays full.
struct AdmissionCost {
    double free;
    double full;
};

AdmissionCost admission_cost() {
    constexpr int kPerBatch = 10'000;
    constexpr int kBatches = 15;
    auto timed = [](bool full) {
        auto budget = full ? std::make_shared<link::GuestBudget>(128, 4)
                           : std::make_shared<link::GuestBudget>(1'000'000, 1'000'000);
        std::vector<link::GuestPlace> places;
        places.reserve(256 + kPerBatch * kBatches);
        std::vector<std::string> addresses;
        for (int a = 0; a < 64; ++a)
            addresses.push_back(fmt::format("192.168.7.{}", a + 1));
        auto admit = [&] {
            const std::size_t n = places.size();
            places.push_back(
                budget->admit(addresses[n % addresses.size()], [](const std::string&) {}));
            places.back().reached(static_cast<link::GuestStage>(n % 3));
        };
        for (int i = 0; i < 256; ++i)
            admit();
        return bench::median_seconds(admit, kPerBatch, kBatches);
    };
    return {timed(false), timed(true)};
}

}  // namespace

int main() {
    const auto dir = yelt::bench::bench_folder("spray");
    const auto keys = test_support::PhoneKeyPair::generate();
    auto paired = yelt::bench::paired_link(dir, {{"phone-1", &keys}});
    auto link = paired.link;
    async::Runtime runtime(2);
    yelt::bench::start_loopback_server(runtime, link);
    const std::uint16_t port = link->link_port();
    const std::string pc_public = paired.pc.public_b64();

    (void)connect_to_proof(port, keys, pc_public);  // the first connection's set-up is not counted
    const double idle = connect_to_proof(port, keys, pc_public);
    fmt::print("a phone's connect to proof with no spray: {:.2f} ms (median of {})\n", idle,
               kTries);
    struct Row {
        const char* what;
        double ms;
        double rate;
    };
    std::vector<Row> rows;
    for (const bool upgrade : {false, true}) {
        link::test::ConnectionSpray spray({.port = port, .upgrade = upgrade});
        while (spray.opened() < 4096)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const double sprayed = connect_to_proof(port, keys, pc_public);
        const double rate = spray.per_second();
        spray.stop();
        rows.push_back({upgrade ? "upgraded at once" : "TCP only", sprayed, rate});
        fmt::print(
            "a phone's connect to proof while 64 addresses spray ({}, {:.0f} connections a "
            "second): {:.2f} ms, {:.1f}x the time with no spray\n",
            rows.back().what, rate, sprayed, sprayed / idle);
    }
    const AdmissionCost cost = admission_cost();
    fmt::print(
        "a newcomer's admission into the guest budget: {:.2f} us with a place free, {:.2f} us "
        "when the guest that makes room is chosen among 128\n",
        cost.free * 1e6, cost.full * 1e6);

    runtime.stop();
    std::filesystem::remove_all(dir);
    for (const Row& row : rows)
        fmt::print(
            "summary: phone connect to proof, 64 addresses spraying {} at {:.0f}/s | {:.2f} ms vs "
            "{:.2f} ms idle ({:.1f}x) | within 2 s\n",
            row.what, row.rate, row.ms, idle, row.ms / idle);
    fmt::print(
        "summary: guest admission, budget full (choosing among 128) | {:.2f} us ({:.1f}x a "
        "free place) | none\n",
        cost.full * 1e6, cost.full / cost.free);
    return 0;
}

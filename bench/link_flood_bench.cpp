// The PC's resident memory while a phone floods it with pings over the real link: once from a
// phone that has stopped reading (a phone app put in the background), once from a phone that
// reads every answer. The first must not hold more than the session queue's bound beyond the
// second.
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "common/runtime.hpp"
#include "link/link_server.hpp"
#include "link/link_state.hpp"
#include "link/roster.hpp"
#include "link/wire_frame.hpp"
#include "paired_link.hpp"
#include "support/fake_phone.hpp"

namespace {

using namespace yelt;  // NOLINT: a benchmark file
using test_support::FakePhone;

constexpr int kPings = 200'000;
constexpr int kBatch = 100;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "link_flood_bench: %s\n", what.c_str());
    std::exit(1);
}

std::uint64_t resident_bytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

// Sends the pings (a device list change after every batch); a reading phone takes the answers of
// each batch before the next. The growth of resident memory, in MiB.
double flood(const std::shared_ptr<link::LinkState>& link, FakePhone& phone, std::string_view id,
             bool reads) {
    const std::string ping = link::wire_frame_to_json(link::new_wire_frame(
        id, "pc", link::MsgKind::Ping, std::nullopt, json::Value(json::Object{})));
    const std::uint64_t before = resident_bytes();
    for (int sent = 0; sent < kPings; sent += kBatch) {
        for (int i = 0; i < kBatch; ++i)
            if (auto ok = phone.send_frame(ping); !ok) fail("ping: " + ok.error());
        link::push_roster(*link);
        if (!reads) continue;
        for (int pongs = 0; pongs < kBatch;) {
            auto text = phone.read_frame();
            if (!text) fail("read: " + text.error());
            if (text->find("\"type\":\"ping\"") != std::string::npos) ++pongs;
        }
    }
    // The last pings are answered (or dropped) before the figure is taken.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return static_cast<double>(resident_bytes() - std::min(resident_bytes(), before)) /
           (1024.0 * 1024.0);
}

}  // namespace

int main() {
    const auto dir = yelt::bench::bench_folder("flood");
    const auto reading_keys = test_support::PhoneKeyPair::generate();
    const auto silent_keys = test_support::PhoneKeyPair::generate();
    auto paired =
        yelt::bench::paired_link(dir, {{"reading", &reading_keys}, {"silent", &silent_keys}});
    const auto& pc = paired.pc;
    auto link = paired.link;

    async::Runtime runtime(2);
    link::LinkServerOptions options;
    options.stall_limit = std::chrono::minutes(10);  // the silent phone stays for the figure
    yelt::bench::start_loopback_server(runtime, link, options);

    auto connect = [&](const test_support::PhoneKeyPair& keys, std::string id) {
        auto phone = std::make_unique<FakePhone>(link->link_port(), keys);
        if (auto up = phone->connect(); !up) fail("connect: " + up.error());
        test_support::HelloOptions hello;
        hello.device_id = std::move(id);
        hello.device_name = "Phone";
        if (auto welcome = phone->handshake(hello, pc.public_b64()); !welcome)
            fail("handshake: " + welcome.error());
        return phone;
    };
    auto reading = connect(reading_keys, "reading");
    const double reading_mib = flood(link, *reading, "reading", true);
    reading.reset();
    auto silent = connect(silent_keys, "silent");
    const double silent_mib = flood(link, *silent, "silent", false);

    fmt::print(
        "{} pings with a device list every {}: resident growth {:.1f} MiB with a phone that "
        "reads, {:.1f} MiB with a phone that stopped reading\n",
        kPings, kBatch, reading_mib, silent_mib);
    runtime.stop();
    std::filesystem::remove_all(dir);
    fmt::print("summary: resident growth, phone reads | {:.1f} MiB | none\n", reading_mib);
    fmt::print("summary: resident growth, phone stopped reading | {:.1f} MiB | <= 16 MiB\n",
               silent_mib);
    return 0;
}

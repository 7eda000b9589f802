// A file through the real link in both directions, over a loopback WebSocket to a scripted phone:
// a phone's file received into the received-files folder, and a file shared to the phone by the
// delivery. The phone writes messages sealed and framed ahead of time, or only reads, so that it is
// not what limits the figure. Each direction gives the file's bytes per second of wall time and per
// second of the program's processor time (every thread of this process but the phone's).
#include <fmt/format.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "brain/deliver_artifact.hpp"
#include "common/crypto.hpp"
#include "common/runtime.hpp"
#include "common/spawn.hpp"
#include "common/unbounded_channel.hpp"
#include "link/file_receive.hpp"
#include "link/link_server.hpp"
#include "link/link_state.hpp"
#include "link/wire_frame.hpp"
#include "paired_link.hpp"
#include "support/fake_phone.hpp"

namespace {

using namespace yelt;  // NOLINT: a benchmark file
using Clock = std::chrono::steady_clock;
using test_support::FakePhone;
namespace fs = std::filesystem;

// Both directions move a 128 MiB file, the received one and the shared one having the same
// content.
constexpr std::uint64_t kFileBytes = 128ull * 1024 * 1024;
// A phone's pieces: the size the PC's own sending side uses.
constexpr std::size_t kPhoneChunkBytes = 48 * 1024;
constexpr int kRounds = 3;
constexpr std::string_view kPhoneId = "bench-phone";

// Exits with status 1 at once, leaving the runtime running and the temporary folder in place.
[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "link_transfer_bench: %s\n", what.c_str());
    std::exit(1);
}

// The whole file is built in memory from seed 7. The loop writes 8-byte words while a full word
// fits, so with a size that is a multiple of 8 every byte is filled.
std::vector<std::uint8_t> random_content() {
    std::vector<std::uint8_t> bytes(kFileBytes);
    std::mt19937_64 random(7);
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
        const std::uint64_t word = random();
        std::memcpy(bytes.data() + i, &word, 8);
    }
    return bytes;
}

// The next frame besides device lists, parsed.
nlohmann::json next_frame(FakePhone& phone) {
    for (;;) {
        auto text = phone.read_frame();
        if (!text) fail("phone read: " + text.error());
        auto frame = nlohmann::json::parse(*text, nullptr, false);
        if (frame.value("type", "") != "devices.roster") return frame;
    }
}

double thread_cpu_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Sums user and system time over every thread of the process, with the microsecond fields scaled
// by 1e6.
double process_cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Wall and processor time of one transfer; the processor time leaves out the phone's thread,
// which is the calling one.
class Meter {
  public:
    // Snapshots the three clocks at once; the meter must be built and stopped on the phone's
    // thread, because the phone's figure is that thread's own processor time.
    Meter() : wall_(Clock::now()), process_(process_cpu_seconds()), phone_(thread_cpu_seconds()) {}

    struct Figures {
        double mb_per_s;
        double mb_per_cpu_s;
        double phone_share;  // of one core, over the wall time
    };
    // Program time is the process delta less the phone's. For example, 0.5 s of wall time, 1.2 s
    // of process time and 0.3 s for the phone over 134.2 MB give 268 MB/s, 149 MB per CPU-second,
    // and a phone share of 0.6.
    [[nodiscard]] Figures stop(std::uint64_t bytes) const {
        const double wall = std::chrono::duration<double>(Clock::now() - wall_).count();
        const double phone = thread_cpu_seconds() - phone_;
        const double program = process_cpu_seconds() - process_ - phone;
        const double mb = static_cast<double>(bytes) / 1e6;
        return {mb / wall, mb / program, phone / wall};
    }

  private:
    Clock::time_point wall_;
    double process_;
    double phone_;
};

// Overrides only received_files_dir, sending received files into the folder it is given.
class BenchFolders final : public platform::KnownFolders {
  public:
    explicit BenchFolders(fs::path folder) : folder_(std::move(folder)) {}
    std::expected<fs::path, std::string> received_files_dir() override { return folder_; }

  private:
    fs::path folder_;
};

// Holds references to the runtime, inbox and phone, so those must outlive the Bench; main keeps
// them all as locals.
struct Bench {
    async::Runtime& runtime;
    std::shared_ptr<link::LinkState> link;
    async::UnboundedReceiver<link::RouterMessage>& inbox;
    FakePhone& phone;
    fs::path dir;
};

// One file from the phone: offer, acceptance, every piece and the completion, until the file is
// saved. The meter starts at the acceptance.
Meter::Figures receive_once(Bench& bench, const std::vector<std::uint8_t>& content,
                            const std::string& sha256, int round) {
    // A distinct transfer id and file name each round ("in-0", "in-1", …).
    const std::string transfer = fmt::format("in-{}", round);
    // Sealed and framed before the clock starts: the phone only writes the bytes.
    std::string frames;
    // Each frame is sealed with the phone's client-to-server key, framed, and appended to one
    // string that is written in a single call later.
    auto add_frame = [&](const link::WireFrame& frame) {
        frames += FakePhone::frame_text(test_support::phone_seal(
            bench.phone.keys().client_to_server, link::wire_frame_to_json(frame)));
    };
    // Sequence numbers start at 0. A 128 MiB file in 48 KiB pieces gives 2731 frames, seq 0 to
    // 2730.
    for (std::size_t at = 0, seq = 0; at < content.size(); at += kPhoneChunkBytes, ++seq) {
        // The minimum trims the last piece, which is 32 KiB here, to what is left of the content.
        const std::size_t length = std::min(kPhoneChunkBytes, content.size() - at);
        json::Object payload{{"b64", test_support::phone_base64(content.data() + at, length)},
                             {"seq", static_cast<std::uint64_t>(seq)},
                             {"transfer_id", transfer}};
        add_frame(link::new_wire_frame(kPhoneId, "pc", link::MsgKind::FileChunk, std::nullopt,
                                       json::Value(std::move(payload))));
    }
    add_frame(
        link::new_wire_frame(kPhoneId, "pc", link::MsgKind::FileComplete, std::nullopt,
                             json::Value(json::Object{{"ok", true}, {"transfer_id", transfer}})));

    // The offer declares the name, the whole file's SHA-256 and its size, ahead of any piece.
    auto offer = link::new_wire_frame(
        kPhoneId, "pc", link::MsgKind::FileOffer, std::nullopt,
        json::Value(json::Object{{"name", fmt::format("in-{}.bin", round)},
                                 {"sha256", sha256},
                                 {"size", static_cast<std::uint64_t>(content.size())},
                                 {"transfer_id", transfer}}));
    // The offer is sent before the reception is spawned; it waits in the inbox until the coroutine
    // below receives it.
    if (auto sent = bench.phone.send_frame(link::wire_frame_to_json(offer)); !sent)
        fail("offer: " + sent.error());

    // The router's part: the offer starts a reception.
    std::promise<std::expected<fs::path, std::string>> outcome;
    auto saved = outcome.get_future();
    // Takes exactly one message from the inbox in the router's place; anything other than a file
    // offer ends the round with an error instead of a reception. The bench and the promise are
    // taken by reference and live until saved.get() returns.
    auto routed =
        [](Bench& bench,
           std::promise<std::expected<fs::path, std::string>>& outcome) -> asio::awaitable<void> {
        auto message = co_await bench.inbox.receive();
        if (!message || message->frame.type != link::MsgKind::FileOffer) {
            outcome.set_value(std::unexpected(std::string("no offer routed")));
            co_return;
        }
        auto folders = std::make_shared<BenchFolders>(bench.dir / "received");
        auto received = co_await link::receive_file(bench.link, message->device_id,
                                                    std::move(message->frame), folders, nullptr);
        outcome.set_value(std::move(received));
    };
    async::spawn(bench.runtime.executor(), "bench reception", routed(bench, outcome));

    // The pieces go out only after the server's file.accept has been read, and the meter starts
    // right after it.
    auto accept = next_frame(bench.phone);
    if (accept["type"] != "file.accept") fail("expected file.accept, got " + accept.dump());
    const Meter meter;
    if (auto sent = bench.phone.send_frames(frames); !sent) fail("pieces: " + sent.error());
    // Blocks until receive_file has finished, and the meter is stopped only then.
    auto path = saved.get();
    const auto figures = meter.stop(content.size());
    // The checks come after the meter has stopped, so they are not timed.
    if (!path) fail("reception: " + path.error());
    if (fs::file_size(*path) != content.size()) fail("the saved file has the wrong size");
    // Removing each saved file keeps at most one received copy on disk.
    fs::remove(*path);
    return figures;
}

// One share to the phone; the meter runs from the acceptance to the last frame read.
Meter::Figures share_once(Bench& bench, const fs::path& path) {
    brain::TaskContext context;
    context.link = bench.link;
    desktop_io::OutcomeFile file =
        desktop_io::OnDiskFile{path.string(), "shared.bin", "application/octet-stream", kFileBytes};
    std::promise<std::expected<brain::Artifact, std::string>> outcome;
    auto done = outcome.get_future();
    asio::co_spawn(
        bench.runtime.executor(),
        brain::deliver_artifact(context, std::string(kPhoneId), "task-1", std::move(file), {}),
        [&outcome](std::exception_ptr failure, std::expected<brain::Artifact, std::string> result) {
            if (failure) result = std::unexpected(std::string("threw"));
            outcome.set_value(std::move(result));
        });

    // The delivery offers first, and the phone echoes the offer's transfer id in its acceptance.
    auto offer = next_frame(bench.phone);
    if (offer["type"] != "file.offer") fail("expected file.offer, got " + offer.dump());
    const std::string transfer = offer["payload"]["transfer_id"];
    auto accept =
        link::new_wire_frame(kPhoneId, "pc", link::MsgKind::FileAccept, std::string("task-1"),
                             json::Value(json::Object{{"transfer_id", transfer}}));
    const Meter meter;
    if (auto sent = bench.phone.send_frame(link::wire_frame_to_json(accept)); !sent)
        fail("accept: " + sent.error());

    // Ceiling division gives the chunk count; the loop below reads one more message for the
    // completion.
    const std::uint64_t chunks = (kFileBytes + brain::kFileChunkBytes - 1) / brain::kFileChunkBytes;
    std::string last;
    for (std::uint64_t i = 0; i <= chunks; ++i) {
        // Messages are read raw, without opening, so the phone's processor time stays small; only
        // the last one is opened, after the meter stops.
        auto text = bench.phone.read_text();
        if (!text) fail("phone read: " + text.error());
        last = std::move(*text);
    }
    const auto figures = meter.stop(kFileBytes);
    auto complete = test_support::phone_open(bench.phone.keys().server_to_client, last);
    if (!complete || complete->find("file.complete") == std::string::npos)
        fail("the last frame is not file.complete");
    // Waits for the delivery's result after the meter has stopped.
    auto delivered = done.get();
    if (!delivered) fail("delivery: " + delivered.error());
    return figures;
}

// Takes the values by copy to sort them and returns the upper middle; with 3 rounds that is the
// second smallest. The vector must not be empty.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Reports the median over the rounds for wall rate and for processor rate, against targets of 200
// MB/s and 250 MB per CPU-second.
void report(std::string_view direction, const std::vector<Meter::Figures>& runs) {
    std::vector<double> wall;
    std::vector<double> cpu;
    for (const auto& run : runs) {
        wall.push_back(run.mb_per_s);
        cpu.push_back(run.mb_per_cpu_s);
    }
    fmt::print("summary: {} file over the link (wall) | {:.0f} MB/s | >= 200 MB/s\n", direction,
               median(wall));
    fmt::print("summary: {} file over the link (processor) | {:.0f} MB per CPU-second | >= 250\n",
               direction, median(cpu));
}

}  // namespace

int main() {
    const auto dir = fs::temp_directory_path() /
                     fmt::format("yelt-transfer-bench-{}", static_cast<long>(::getpid()));
    fs::create_directories(dir);
    const auto content = random_content();
    // The hash is computed once and reused in every round's offer.
    const std::string sha256 = crypto::sha256_hex(crypto::Bytes(content.data(), content.size()));
    const auto shared = dir / "shared.bin";
    {
        // The inner scope closes the stream, so the file is complete on disk before any share
        // reads it.
        std::ofstream out(shared, std::ios::binary);
        out.write(reinterpret_cast<const char*>(content.data()),
                  static_cast<std::streamsize>(content.size()));
    }

    const auto phone_keys = test_support::PhoneKeyPair::generate();
    // Pairs kPhoneId with the phone's keys so that its handshake is accepted.
    auto paired = yelt::bench::paired_link(dir, {{std::string(kPhoneId), &phone_keys}});
    const auto& pc = paired.pc;
    auto link = paired.link;

    // As many threads as the program runs with.
    async::Runtime runtime;
    yelt::bench::start_loopback_server(runtime, link);

    FakePhone phone(link->link_port(), phone_keys);
    phone.send_whole_messages();
    if (auto up = phone.connect(); !up) fail("connect: " + up.error());
    test_support::HelloOptions hello;
    hello.device_id = std::string(kPhoneId);
    hello.device_name = "Phone";
    if (auto welcome = phone.handshake(hello, pc.public_b64()); !welcome)
        fail("handshake: " + welcome.error());

    Bench bench{runtime, link, paired.inbox, phone, dir};
    std::vector<Meter::Figures> inbound;
    std::vector<Meter::Figures> outbound;
    // The directions take turns, so that the machine's load falls on both alike.
    for (int round = 0; round < kRounds; ++round) {
        // Each round receives first and then shares, always in this order.
        inbound.push_back(receive_once(bench, content, sha256, round));
        outbound.push_back(share_once(bench, shared));
        for (const auto& [name, run] :
             {std::pair{"inbound", inbound.back()}, std::pair{"outbound", outbound.back()}})
            fmt::print(
                "{} {} MiB: {:.0f} MB/s, {:.0f} MB per CPU-second of the program (the phone: "
                "{:.0f} "
                "% of a core)\n",
                name, kFileBytes >> 20, run.mb_per_s, run.mb_per_cpu_s, 100 * run.phone_share);
    }
    // The runtime is stopped and the folder removed before the summaries are printed.
    runtime.stop();
    fs::remove_all(dir);
    report("inbound", inbound);
    report("outbound", outbound);
    return 0;
}

// Sharing a file to a phone over the real link session: the delivery reads the file in chunks,
// frames and queues them, and the session's writer seals and sends them over a loopback
// WebSocket to a phone that reads every message (and opens the last one). The figure is the file's
// bytes per second from the phone's acceptance to the last frame read.
#include <fmt/format.h>

#include <time.h>
#include <boost/asio/co_spawn.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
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
#include "common/runtime.hpp"
#include "common/unbounded_channel.hpp"
#include "fakes/fake_secret_store.hpp"
#include "link/link_server.hpp"
#include "link/link_state.hpp"
#include "link/wire_frame.hpp"
#include "store/keychain.hpp"
#include "store/settings_store.hpp"
#include "support/fake_phone.hpp"

namespace {

using namespace yelt;  // NOLINT: a benchmark file
using Clock = std::chrono::steady_clock;
using test_support::FakePhone;

// The file is 128 MiB (134,217,728 bytes); the same constant is the size handed to the delivery
// and the base of the expected chunk count, so all three change together.
constexpr std::uint64_t kFileBytes = 128ull * 1024 * 1024;
// Each round is a separate share over the same connection, and only the best rate of the rounds is
// reported.
constexpr int kRounds = 3;
// This id names the paired device in the store, the delivery's target and the sender of the
// phone's accept frame, so all three must agree.
constexpr std::string_view kPhoneId = "bench-phone";

// Exits with status 1 at once, without stopping the runtime or removing the temporary folder.
[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "link_share_bench: %s\n", what.c_str());
    std::exit(1);
}

// Fills the file with the same pseudo-random words on every run (seed 7), one 1 MiB block at a
// time, so 128 MiB takes 128 writes; a size that is a multiple of the block keeps the file exactly
// kFileBytes long.
std::filesystem::path write_file(const std::filesystem::path& dir) {
    const auto path = dir / "shared.bin";
    std::ofstream out(path, std::ios::binary);
    std::mt19937_64 random(7);
    // 1 << 17 words of 8 bytes each makes 1 MiB per write.
    std::vector<std::uint64_t> block(1 << 17);
    for (std::uint64_t written = 0; written < kFileBytes; written += block.size() * 8) {
        for (auto& word : block)
            word = random();
        out.write(reinterpret_cast<const char*>(block.data()),
                  static_cast<std::streamsize>(block.size() * 8));
    }
    return path;
}

// The next frame besides device lists, parsed.
nlohmann::json next_frame(FakePhone& phone) {
    // Loops until a frame whose type is not devices.roster arrives, so roster updates between the
    // steps of a share are passed over.
    for (;;) {
        auto text = phone.read_frame();
        if (!text) fail("phone read: " + text.error());
        // Parsing with exceptions off keeps a malformed frame from throwing here.
        auto frame = nlohmann::json::parse(*text, nullptr, false);
        if (frame.value("type", "") != "devices.roster") return frame;
    }
}

// Only the calling thread's processor time is counted, which is the phone's, because share_once
// does its reads on the main thread.
double thread_cpu_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// One share; the seconds from the acceptance to the last frame read.
double share_once(async::Runtime& runtime, const std::shared_ptr<link::LinkState>& link,
                  FakePhone& phone, const std::filesystem::path& path, double& reader_cpu) {
    brain::TaskContext context;
    context.link = link;
    desktop_io::OutcomeFile file =
        desktop_io::OnDiskFile{path.string(), "shared.bin", "application/octet-stream", kFileBytes};
    // The promise carries the coroutine's result back to the main thread; an exception inside the
    // delivery becomes the error "threw".
    std::promise<std::expected<brain::Artifact, std::string>> outcome;
    auto done = outcome.get_future();
    asio::co_spawn(
        runtime.executor(),
        brain::deliver_artifact(context, std::string(kPhoneId), "task-1", std::move(file), {}),
        [&outcome](std::exception_ptr failure, std::expected<brain::Artifact, std::string> result) {
            if (failure) result = std::unexpected(std::string("threw"));
            outcome.set_value(std::move(result));
        });

    // The delivery first offers the file, and no chunk is sent until the phone answers with the
    // transfer id from this offer.
    auto offer = next_frame(phone);
    if (offer["type"] != "file.offer") fail("expected file.offer, got " + offer.dump());
    const std::string transfer = offer["payload"]["transfer_id"];
    auto accept =
        link::new_wire_frame(kPhoneId, "pc", link::MsgKind::FileAccept, std::string("task-1"),
                             json::Value(json::Object{{"transfer_id", transfer}}));
    // The clock starts just before the acceptance goes out, so the offer's round trip is left out
    // of the figure.
    const auto start = Clock::now();
    if (auto sent = phone.send_frame(link::wire_frame_to_json(accept)); !sent)
        fail("accept: " + sent.error());

    // Ceiling division. With chunks of 48 KiB, 128 MiB gives 2731 chunks: 2730 full ones and one
    // of 32 KiB.
    const std::uint64_t chunks = (kFileBytes + brain::kFileChunkBytes - 1) / brain::kFileChunkBytes;
    const double reader_start = thread_cpu_seconds();
    std::string last;
    // Reads chunks + 1 messages, every chunk and then the completion, using read_text so that none
    // is opened while the clock runs; only the last is kept.
    for (std::uint64_t i = 0; i <= chunks; ++i) {
        auto text = phone.read_text();
        if (!text) fail("phone read: " + text.error());
        last = std::move(*text);
    }
    const auto end = Clock::now();
    reader_cpu = thread_cpu_seconds() - reader_start;
    // The last message is opened with the server-to-client key and must be the file.complete
    // frame; anything else means the count of chunks was wrong.
    auto complete = test_support::phone_open(phone.keys().server_to_client, last);
    if (!complete || complete->find("file.complete") == std::string::npos)
        fail("the last frame is not file.complete");
    // Waits for the delivery's own result after the clock has stopped, so its wrap-up is not
    // timed.
    auto delivered = done.get();
    if (!delivered) fail("delivery: " + delivered.error());
    return std::chrono::duration<double>(end - start).count();
}

}  // namespace

int main() {
    // The process id in the folder name keeps concurrent runs apart.
    const auto dir = std::filesystem::temp_directory_path() /
                     fmt::format("yelt-share-bench-{}", static_cast<long>(::getpid()));
    std::filesystem::create_directories(dir);
    const auto path = write_file(dir);

    const auto pc = test_support::PhoneKeyPair::generate();
    const auto phone_keys = test_support::PhoneKeyPair::generate();
    auto secrets = std::make_shared<fakes::FakeSecretStore>();
    // The PC's static secret goes into the fake secret store, and the phone later checks the
    // handshake against the matching public key.
    secrets->put(std::string(store::kStaticSecretAccount),
                 test_support::phone_base64(pc.secret.data(), pc.secret.size()));
    auto settings = std::make_shared<store::SettingsStore>(
        dir / "yelt-store.json", store::StoreData{.device_id = "pc", .device_name = "Bench PC"},
        secrets, platform::HostIdentity{});
    // Pairing the phone's public key under kPhoneId lets its handshake be accepted.
    store::lock_store(*settings)->paired.push_back(
        store::PairedDevice{.device_id = std::string(kPhoneId),
                            .name = "Phone",
                            .pubkey_b64 = phone_keys.public_b64()});
    // The inbox stays in scope for the whole run, while the link gets the sending end.
    auto [router, inbox] = async::make_unbounded<link::RouterMessage>();
    auto link = std::make_shared<link::LinkState>(nullptr, settings, std::move(router),
                                                  [] { return std::string("pc"); });

    async::Runtime runtime(4);
    link::LinkServerOptions options;
    options.address = "127.0.0.1";
    // Port 0 lets the system pick a free port; link_port() reads 0 until the server has bound, so
    // the loop polls every millisecond.
    options.first_port = 0;
    link::spawn_link_server(runtime.executor(), link, options);
    while (link->link_port() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    FakePhone phone(link->link_port(), phone_keys);
    if (auto up = phone.connect(); !up) fail("connect: " + up.error());
    test_support::HelloOptions hello;
    hello.device_id = std::string(kPhoneId);
    hello.device_name = "Phone";
    if (auto welcome = phone.handshake(hello, pc.public_b64()); !welcome)
        fail("handshake: " + welcome.error());

    double best = 0;
    for (int round = 0; round < kRounds; ++round) {
        double reader_cpu = 0;
        const double seconds = share_once(runtime, link, phone, path, reader_cpu);
        // MB here is 10^6 bytes. A share taking 0.5 s gives 134.2 / 0.5 = 268.4 MB/s.
        const double mb_per_s = static_cast<double>(kFileBytes) / seconds / 1e6;
        fmt::print(
            "share of {} MiB: {:.3f} s, {:.1f} MB/s (the phone's reads: {:.0f} % of a "
            "core)\n",
            kFileBytes >> 20, seconds, mb_per_s, 100 * reader_cpu / seconds);
        best = std::max(best, mb_per_s);
    }
    // The runtime is stopped before the folder under it is removed.
    runtime.stop();
    std::filesystem::remove_all(dir);
    fmt::print("summary: outbound share | {:.0f} MB/s | >= 200 MB/s\n", best);
    return 0;
}

// The link's frames beside the cipher they carry: sealing and opening an envelope of 1 KiB and
// 64 KiB next to ChaCha20-Poly1305 alone on the same bytes, and a phone's file arriving through
// the whole inbound path (envelope, frame, chunk, hash, file), all measured in one run.
#include <sodium.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "common/base64.hpp"
#include "common/crypto.hpp"
#include "common/runtime.hpp"
#include "common/spawn.hpp"
#include "link/envelope.hpp"
#include "link/file_receive.hpp"
#include "link/inbound_dispatch.hpp"
#include "link/link_state.hpp"
#include "link/session_lines.hpp"
#include "link/wire_frame.hpp"
#include "median_time.hpp"

namespace {

using namespace yelt;
using link::MsgKind;
using link::new_wire_frame;
using link::wire_frame_to_json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The median time of one call, in microseconds, over batches of calls.
double median_us(const std::function<void()>& call, int per_batch) {
    return bench::median_seconds(call, per_batch) * 1e6;
}

bool failed = false;

void check(bool ok, const char* what) {
    if (!ok && !failed) std::fprintf(stderr, "failed: %s\n", what);
    failed = failed || !ok;
}

// A frame's JSON text of exactly `size` bytes: a task step whose payload carries filler text.
std::string frame_of_size(std::size_t size) {
    const std::string empty =
        wire_frame_to_json(new_wire_frame("phone-1", "pc", MsgKind::TaskStep, std::string("t1"),
                                          json::Value(json::Object{{"x", ""}})));
    const auto random = crypto::random_bytes(size);
    std::string filler = base64::encode(random).substr(0, size - empty.size());
    return wire_frame_to_json(new_wire_frame("phone-1", "pc", MsgKind::TaskStep, std::string("t1"),
                                             json::Value(json::Object{{"x", filler}})));
}

// Opening as the session's read loop does it, up to the frame's plaintext, in buffers that the
// session keeps from one message to the next.
std::size_t open_text(crypto::Bytes key, const std::string& text) {
    static link::OpenBuffers buffers;
    auto opened = link::open_envelope_text(key, text, buffers);
    return opened ? buffers.plaintext.size() : 0;
}

struct Ratios {
    double seal;
    double open;
};

Ratios seal_and_open(std::size_t size) {
    std::array<std::uint8_t, 32> key{};
    crypto::random_fill(key);
    link::EnvelopeNonce nonce{};
    crypto::random_fill(nonce);
    const std::string frame = frame_of_size(size);
    const auto sealed_text = link::seal_envelope(key, nonce, frame);
    check(sealed_text.has_value(), "seal");
    check(open_text(key, *sealed_text) == frame.size(), "open");

    // The cipher alone, into buffers that already exist.
    std::vector<std::uint8_t> sealed(frame.size() + crypto_aead_chacha20poly1305_ietf_ABYTES);
    std::vector<std::uint8_t> plain(frame.size());
    unsigned long long n = 0;
    auto aead_seal = [&] {
        crypto_aead_chacha20poly1305_ietf_encrypt(
            sealed.data(), &n, reinterpret_cast<const unsigned char*>(frame.data()), frame.size(),
            nullptr, 0, nullptr, nonce.data(), key.data());
    };
    aead_seal();
    auto aead_open = [&] {
        check(crypto_aead_chacha20poly1305_ietf_decrypt(plain.data(), &n, nullptr, sealed.data(),
                                                        sealed.size(), nullptr, 0, nonce.data(),
                                                        key.data()) == 0,
              "raw open");
    };
    auto envelope_seal = [&] {
        auto text = link::seal_envelope(key, nonce, frame);
        check(text.has_value(), "seal");
    };
    auto envelope_open = [&] { check(open_text(key, *sealed_text) == frame.size(), "open"); };

    const int per_batch = size > 4096 ? 40 : 1000;
    // Interleaved, so that the load of the machine falls on both alike.
    const double raw_seal = median_us(aead_seal, per_batch);
    const double seal = median_us(envelope_seal, per_batch);
    const double raw_open = median_us(aead_open, per_batch);
    const double open = median_us(envelope_open, per_batch);
    std::printf("%zu KiB: seal %.1f us (AEAD %.1f us), open %.1f us (AEAD %.1f us)\n", size / 1024,
                seal, raw_seal, open, raw_open);
    return {seal / raw_seal, open / raw_open};
}

class BenchFolders final : public platform::KnownFolders {
  public:
    explicit BenchFolders(fs::path folder) : folder_(std::move(folder)) {}
    std::expected<fs::path, std::string> received_files_dir() override { return folder_; }

  private:
    fs::path folder_;
};

// Processor time of the whole process (every thread), in seconds.
double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Throughput {
    double wall;  // MB/s
    double cpu;   // MB per second of processor time, which the machine's load hardly changes
};

// A file of `chunks` pieces of 48 KiB from a phone, through the session's inbound path into the
// received-files folder, from the first envelope to the saved file.
Throughput inbound(std::size_t chunks) {
    constexpr std::size_t kChunk = 48 * 1024;
    const std::string device = "phone-1";
    const link::DeviceIdentity identity{device, "KEY"};
    std::array<std::uint8_t, 32> key{};
    crypto::random_fill(key);

    const auto content = crypto::random_bytes(kChunk * chunks);
    std::vector<std::string> envelopes;
    for (std::size_t i = 0; i < chunks; ++i) {
        json::Object payload{
            {"transfer_id", "tr-1"},
            {"seq", static_cast<std::uint64_t>(i)},
            {"b64", base64::encode(std::span(content.data() + i * kChunk, kChunk))}};
        auto text = link::seal_envelope(
            key, wire_frame_to_json(new_wire_frame(device, "pc", MsgKind::FileChunk, std::nullopt,
                                                   json::Value(std::move(payload)))));
        check(text.has_value(), "seal chunk");
        envelopes.push_back(std::move(*text));
    }
    const std::string sha = crypto::sha256_hex(crypto::Bytes(content.data(), content.size()));

    const fs::path folder =
        fs::temp_directory_path() / ("link-frames-bench-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    auto folders = std::make_shared<BenchFolders>(folder);
    auto [router_sender, router_receiver] = async::make_unbounded<link::RouterMessage>();
    auto state = std::make_shared<link::LinkState>(nullptr, nullptr, std::move(router_sender),
                                                   [] { return std::string("pc"); });
    auto [session_sender, session_receiver] = link::make_session_queue();
    state->register_session(
        link::DeviceConnection{device, "Phone", "KEY", std::move(session_sender), 1});

    Throughput throughput{};
    {
        async::Runtime runtime{2};
        auto saved = std::make_shared<std::promise<bool>>();
        auto accepted = std::make_shared<std::promise<void>>();
        auto done = saved->get_future();
        auto accept_seen = accepted->get_future();
        auto offer = new_wire_frame(
            device, "pc", MsgKind::FileOffer, std::nullopt,
            json::Value(json::Object{{"transfer_id", "tr-1"},
                                     {"name", "bench.bin"},
                                     {"size", static_cast<std::uint64_t>(content.size())},
                                     {"sha256", sha}}));
        auto receive = [](std::shared_ptr<link::LinkState> state, std::string device,
                          link::WireFrame offer, std::shared_ptr<BenchFolders> folders,
                          std::shared_ptr<std::promise<bool>> saved) -> asio::awaitable<void> {
            auto result =
                co_await link::receive_file(state, device, std::move(offer), folders, nullptr);
            if (!result) std::fprintf(stderr, "reception: %s\n", result.error().c_str());
            saved->set_value(result.has_value());
        };
        auto wait_accept =
            [](link::SessionReceiver& queue,
               std::shared_ptr<std::promise<void>> accepted) -> asio::awaitable<void> {
            (void)co_await queue.receive();
            accepted->set_value();
        };
        async::spawn(runtime.executor(), "bench accept", wait_accept(session_receiver, accepted));
        async::spawn(runtime.executor(), "bench reception",
                     receive(state, device, std::move(offer), folders, saved));
        accept_seen.wait();

        link::NonceMemory nonces;
        link::SessionLines lines(runtime.executor(), identity.device_id);
        link::OpenBuffers buffers;
        const double cpu_start = cpu_seconds();
        const auto start = Clock::now();
        for (const std::string& text : envelopes)
            check(link::receive_sealed_text(*state, identity, key, nonces, lines, buffers, text) ==
                      link::InboundText::Dispatched,
                  "chunk dispatched");
        check(done.get(), "file saved");
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        const double megabytes = static_cast<double>(content.size()) / 1e6;
        throughput = {megabytes / seconds, megabytes / (cpu_seconds() - cpu_start)};
    }
    fs::remove_all(folder);
    return throughput;
}

}  // namespace

int main() {
    const Ratios small = seal_and_open(1024);
    const Ratios large = seal_and_open(64 * 1024);
    // Five files of 24 MiB after one that warms up the allocator and the file system; the middle
    // figure.
    (void)inbound(512);
    std::vector<double> wall;
    std::vector<double> cpu;
    for (int i = 0; i < 5; ++i) {
        const Throughput run = inbound(512);
        wall.push_back(run.wall);
        cpu.push_back(run.cpu);
    }
    std::sort(wall.begin(), wall.end());
    std::sort(cpu.begin(), cpu.end());
    if (failed) return 1;
    std::printf(
        "inbound file: %.0f MB/s (runs from %.0f to %.0f); %.0f MB per second of processor "
        "time\n",
        wall[2], wall[0], wall[4], cpu[2]);
    std::printf("summary: seal 1 KiB | %.2fx AEAD | none\n", small.seal);
    std::printf("summary: open 1 KiB | %.2fx AEAD | none\n", small.open);
    std::printf("summary: seal 64 KiB | %.2fx AEAD | <= 2x\n", large.seal);
    std::printf("summary: open 64 KiB | %.2fx AEAD | <= 2x\n", large.open);
    std::printf("summary: inbound file chunks (envelope to file) | %.0f MB/s | >= 200 MB/s\n",
                wall[2]);
    return 0;
}

#include "brain/deliver_artifact.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "brain/phone_request.hpp"
#include "common/cancel_token.hpp"
#include "common/crypto.hpp"
#include "common/runtime.hpp"
#include "common/unbounded_channel.hpp"
#include "link/link_state.hpp"
#include "support/resident_memory.hpp"
#include "support/run_async.hpp"
#include "support/scripted_phone.hpp"
#include "support/temp_dir.hpp"

namespace yelt::brain {
namespace {

using test_support::measuring_here;
using test_support::PeakResidentMemory;
using test_support::resident_bytes;

using test_support::ScriptedPhone;

// A sparse file of `size` bytes with a numbered mark at every MiB, so that chunks out of place or
// missing change its hash; returns that hash.
std::string make_marked_file(const std::filesystem::path& path, std::uint64_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    for (std::uint64_t at = 0; at < size; at += 1 << 20) {
        const std::string mark = "mark " + std::to_string(at >> 20);
        EXPECT_EQ(::pwrite(fd, mark.data(), mark.size(), static_cast<off_t>(at + at % 4093)),
                  static_cast<ssize_t>(mark.size()));
    }
    ::close(fd);

    crypto::Sha256 hash;
    std::vector<std::uint8_t> buffer(1 << 20);
    std::ifstream in(path, std::ios::binary);
    while (in) {
        in.read(reinterpret_cast<char*>(buffer.data()),
                static_cast<std::streamsize>(buffer.size()));
        hash.update(crypto::Bytes(buffer.data(), static_cast<std::size_t>(in.gcount())));
    }
    return hash.finish_hex();
}

TEST(DeliverArtifact, AFileSentToASlowPhoneTakesAFixedAmountOfMemoryAndArrivesWhole) {
    if (!measuring_here()) return;
    constexpr std::uint64_t kSize = 256ull * 1024 * 1024;
    test_support::TempDir temp;
    const auto path = temp.path() / "large.bin";
    const std::string sha256 = make_marked_file(path, kSize);

    async::Runtime runtime(2);
    auto [router, inbox] = async::make_unbounded<link::RouterMessage>();
    auto link = std::make_shared<link::LinkState>(nullptr, nullptr, std::move(router),
                                                  [] { return std::string("pc-own-id"); });
    ScriptedPhone::Script script;
    script.read_pause = std::chrono::microseconds(100);
    script.stall_every = 1024;
    script.stall_until_backlog = link::kSessionQueueBound;
    script.keeps_file_chunks = false;
    ScriptedPhone phone(link, runtime.executor(), "phone-1", script);

    TaskContext context;
    context.link = link;
    desktop_io::OutcomeFile file =
        desktop_io::OnDiskFile{path.string(), "large.bin", "application/octet-stream", kSize};

    const std::uint64_t before = resident_bytes();
    PeakResidentMemory peak;
    auto delivered = test_support::run_async(
        deliver_artifact(context, std::string("phone-1"), "task-1", std::move(file), {}),
        {.deadline = std::chrono::minutes(5)});
    const std::uint64_t highest = peak.stop();

    ASSERT_TRUE(delivered) << delivered.error();
    EXPECT_EQ(delivered->size, kSize);
    ASSERT_TRUE(phone.wait_for(link::MsgKind::FileComplete));
    const auto received = phone.received_file();
    EXPECT_EQ(received.bytes, kSize);
    EXPECT_EQ(received.sha256, sha256);
    RecordProperty("resident_growth_bytes", std::to_string(highest - std::min(highest, before)));
    RecordProperty("largest_backlog_bytes", std::to_string(phone.largest_backlog()));
    EXPECT_LT(highest - std::min(highest, before), 32ull * 1024 * 1024)
        << "resident memory grew from " << before << " to " << highest << " bytes";
    // The phone was the slower side, and its queue stayed within the bound (plus the one frame
    // that may go in while the queue is just below it).
    EXPECT_GT(phone.largest_backlog(), link::kSessionQueueBound / 2);
    EXPECT_LT(phone.largest_backlog(), link::kSessionQueueBound + 128 * 1024);
}

// A phone that accepts a file and then stops reading (an app put in the background) does not hold
// the delivery: cancelling ends it at once, and the phone, once it reads again, learns that the
// file will not come.
TEST(DeliverArtifact, CancellingEndsADeliveryToAPhoneThatStoppedReading) {
    constexpr std::uint64_t kSize = 64ull * 1024 * 1024;
    test_support::TempDir temp;
    const auto path = temp.path() / "large.bin";
    (void)make_marked_file(path, kSize);

    async::Runtime runtime(2);
    auto [router, inbox] = async::make_unbounded<link::RouterMessage>();
    auto link = std::make_shared<link::LinkState>(nullptr, nullptr, std::move(router),
                                                  [] { return std::string("pc-own-id"); });
    ScriptedPhone::Script script;
    script.keeps_file_chunks = false;
    ScriptedPhone phone(link, runtime.executor(), "phone-1", script);
    phone.stop_reading_after_offer();

    TaskContext context;
    context.link = link;
    async::CancelToken cancel;
    // On the runtime, as a task runs: what the delivery leaves running goes on after it.
    std::promise<std::expected<Artifact, std::string>> outcome;
    auto done = outcome.get_future();
    asio::co_spawn(
        runtime.executor(),
        deliver_artifact(
            context, std::string("phone-1"), "task-1",
            desktop_io::OnDiskFile{path.string(), "large.bin", "application/octet-stream", kSize},
            cancel),
        [&outcome](std::exception_ptr failure, std::expected<Artifact, std::string> result) {
            if (failure) result = std::unexpected(std::string("threw"));
            outcome.set_value(std::move(result));
        });
    // The delivery waits for room in the full queue of a phone that reads nothing.
    ASSERT_TRUE(test_support::FakeModelServer::wait_until(
        [&] { return phone.backlog() > link::kSessionQueueBound; }, std::chrono::seconds(30)));
    const auto cancelled_at = std::chrono::steady_clock::now();
    cancel.cancel();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, std::chrono::seconds(1));
    const auto delivered = done.get();
    ASSERT_FALSE(delivered);
    EXPECT_EQ(delivered.error(), kCancelledByUser);

    phone.read_again();
    ASSERT_TRUE(phone.wait_for(link::MsgKind::FileComplete));
    const auto complete = phone.frames_of(link::MsgKind::FileComplete).front();
    EXPECT_EQ(complete.payload.find("ok")->as_bool(), std::optional<bool>(false));
    EXPECT_LT(phone.received_file().bytes, kSize);
}

}  // namespace
}  // namespace yelt::brain

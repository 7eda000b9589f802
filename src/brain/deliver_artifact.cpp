/*
 * Delivers a file produced by a desktop action either by keeping it on this PC or by streaming it
 * to the phone that started the task. Without an origin, keep_on_this_pc reports an on-disk file
 * where it lies, or saves in-memory bytes into the received-files folder. With an origin,
 * send_to_origin opens a FileSource (in memory or an open descriptor) and hashes it once to fix
 * size and SHA-256. It then offers the file, waits for the phone's acceptance and sends base64
 * chunks with increasing seq numbers, then a completion frame, all on one session. Blocking work
 * runs on the blocking pool, wrapped so that a throw becomes an error text; a cancellation after
 * the offer queues an ok=false completion.
 */
#include "brain/deliver_artifact.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <span>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "brain/execute_on_target.hpp"
#include "brain/phone_request.hpp"
#include "common/base64.hpp"
#include "common/blocking_race.hpp"
#include "common/crypto.hpp"
#include "common/run_blocking.hpp"
#include "common/spawn.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "link/link_state.hpp"
#include "link/wire_frame.hpp"

namespace yelt::brain {

namespace {

using desktop_io::InMemoryFile;
using desktop_io::OnDiskFile;
using desktop_io::OutcomeFile;

// Reported when a read hits the end of the file before the size fixed by measure, that is, when
// the file was cut short after hashing.
constexpr std::string_view kFileShrank = "cannot read file: the file changed while it was sent";
// Chunks are read from the file this many bytes at a time.
constexpr std::size_t kReadBlockBytes = 16 * kFileChunkBytes;

// Text of an errno value through the generic category, in the system's own wording.
std::string errno_text(int error) {
    return std::error_code(error, std::generic_category()).message();
}

// The bytes of a file going to a phone: held in memory, or read from the open file chunk by chunk,
// so that a large file is never in memory whole.
class FileSource {
  public:
    explicit FileSource(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
    explicit FileSource(int fd) : fd_(fd) {}
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;
    // Closes only a descriptor it was given; the in-memory form keeps fd_ at -1.
    ~FileSource() {
        if (fd_ >= 0) ::close(fd_);
    }

    [[nodiscard]] std::uint64_t size() const { return size_; }
    [[nodiscard]] const std::string& sha256() const { return sha256_; }

    // Hashes the whole content once and fixes the size at what was hashed. Blocks.
    [[nodiscard]] std::expected<void, std::string> measure() {
        if (fd_ < 0) {
            size_ = bytes_.size();
            if (size_ > kMaxSharedFileBytes)
                return std::unexpected(std::string(kSharedFileTooLarge));
            sha256_ = crypto::sha256_hex(crypto::Bytes(bytes_.data(), bytes_.size()));
            return {};
        }
        struct stat st {};
        if (::fstat(fd_, &st) != 0) return std::unexpected(read_error(errno));
        // A quick reject on the size the system reports; the loop below still counts the bytes
        // actually read, since the file can change between fstat and the reads.
        if (static_cast<std::uint64_t>(st.st_size) > kMaxSharedFileBytes)
            return std::unexpected(std::string(kSharedFileTooLarge));
        crypto::Sha256 hash;
        std::vector<std::uint8_t> buffer(1 << 20);
        std::uint64_t total = 0;
        for (;;) {
            // pread with an explicit offset leaves the descriptor's position untouched, so
            // read_into can later read the same descriptor at any offset.
            const ssize_t n = ::pread(fd_, buffer.data(), buffer.size(), static_cast<off_t>(total));
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(read_error(errno));
            }
            if (n == 0) break;
            total += static_cast<std::uint64_t>(n);
            // Checked as the bytes come in, so a file that grew after fstat is rejected before
            // more than one buffer past the limit is hashed.
            if (total > kMaxSharedFileBytes)
                return std::unexpected(std::string(kSharedFileTooLarge));
            hash.update(crypto::Bytes(buffer.data(), static_cast<std::size_t>(n)));
        }
        // From now on the transfer covers exactly these bytes: the offer announces this size and
        // hash, and a read that finds fewer bytes fails with kFileShrank.
        size_ = total;
        sha256_ = hash.finish_hex();
        return {};
    }

    // The `length` bytes at `offset` into the start of `out` (which holds at least that many);
    // all of them or an error. Blocks for a file.
    [[nodiscard]] std::expected<std::size_t, std::string> read_into(std::vector<std::uint8_t>& out,
                                                                    std::uint64_t offset,
                                                                    std::size_t length) {
        if (fd_ < 0) {
            // The caller keeps offset + length within the held bytes; nothing is checked here.
            std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), length, out.begin());
            return length;
        }
        std::size_t done = 0;
        while (done < length) {
            const ssize_t n =
                ::pread(fd_, out.data() + done, length - done, static_cast<off_t>(offset + done));
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(read_error(errno));
            }
            // Zero bytes before `length` is reached means end of file: the file shrank since it
            // was measured.
            if (n == 0) return std::unexpected(std::string(kFileShrank));
            done += static_cast<std::size_t>(n);
        }
        return length;
    }

  private:
    static std::string read_error(int error) {
        return fmt::format("cannot read file: {}", errno_text(error));
    }

    std::vector<std::uint8_t> bytes_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
    std::string sha256_;
};

std::expected<std::shared_ptr<FileSource>, std::string> open_source(const OutcomeFile& file) {
    std::shared_ptr<FileSource> source;
    if (const auto* memory = std::get_if<InMemoryFile>(&file)) {
        source = std::make_shared<FileSource>(memory->bytes);
    } else {
        const auto& disk = std::get<OnDiskFile>(file);
        // Non-blocking, and only a regular file: a path that has become a FIFO or a device since
        // it was shared must not hang the delivery.
        const int fd = ::open(disk.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (fd < 0) return std::unexpected(fmt::format("cannot read file: {}", errno_text(errno)));
        source = std::make_shared<FileSource>(fd);
        struct stat st {};
        // The descriptor is already owned by source, so returning here closes it. If fstat fails,
        // this check is skipped and measure's own fstat reports the error.
        if (::fstat(fd, &st) == 0 && !S_ISREG(st.st_mode))
            return std::unexpected(std::string("cannot read file: not a regular file"));
    }
    // Measuring here keeps all the hashing inside the blocking job that runs open_source.
    auto measured = source->measure();
    if (!measured) return std::unexpected(std::move(measured).error());
    return source;
}

// Awaits a step of the delivery; a step that throws gives "{what} panicked: {}".
template <typename T>
asio::awaitable<std::expected<T, std::string>> unless_panicked(
    std::string_view what, asio::awaitable<std::expected<T, std::string>> step) {
    std::optional<std::expected<T, std::string>> done;
    std::string panic;
    try {
        // done stays empty when the step throws, which is how a throw is told apart from an error
        // result.
        done = co_await std::move(step);
    } catch (...) {
        panic = async::describe_failure(std::current_exception());
    }
    if (!done) co_return std::unexpected(fmt::format("{} panicked: {}", what, panic));
    co_return std::move(*done);
}

// Runs a blocking step of the delivery.
template <typename T, typename F>
asio::awaitable<std::expected<T, std::string>> blocking_step(std::string_view what, F job) {
    co_return co_await unless_panicked<T>(what, async::run_blocking(std::move(job)));
}

using ReadJob = async::StartedJob<std::expected<std::size_t, std::string>>;

// Starts reading the `length` bytes at `offset` into `block` on the blocking pool.
asio::awaitable<ReadJob> read_ahead(std::shared_ptr<FileSource> source,
                                    std::shared_ptr<std::vector<std::uint8_t>> block,
                                    std::uint64_t offset, std::size_t length) {
    // The lambda holds shared owners of the source and the buffer, so both outlive the job even if
    // the delivery returns early.
    auto read = [source = std::move(source), block = std::move(block), offset, length]() {
        return source->read_into(*block, offset, length);
    };
    co_return co_await async::start_blocking(std::move(read));
}

asio::awaitable<std::expected<std::size_t, std::string>> finished_read(ReadJob job) {
    // Nothing cancels this wait.
    auto finished = co_await async::job_result(std::move(job));
    // An empty job result is reported as a cancelled read.
    if (!finished) co_return std::unexpected(std::string("cannot read file: cancelled"));
    co_return std::move(*finished);
}

// The block that `job` read.
asio::awaitable<std::expected<std::size_t, std::string>> block_read(ReadJob job) {
    co_return co_await unless_panicked<std::size_t>("read", finished_read(std::move(job)));
}

std::string_view file_name(const OutcomeFile& file) {
    return std::visit([](const auto& f) -> std::string_view { return f.name; }, file);
}
std::string_view file_mime(const OutcomeFile& file) {
    return std::visit([](const auto& f) -> std::string_view { return f.mime; }, file);
}

asio::awaitable<std::expected<Artifact, std::string>> keep_on_this_pc(
    std::shared_ptr<TaskDesktop> desktop, OutcomeFile file) {
    if (const auto* disk = std::get_if<OnDiskFile>(&file)) {
        // The file is already where the user can find it: nothing is copied.
        co_return Artifact{std::string(kArtifactFile),
                           disk->name,
                           std::nullopt,
                           disk->mime,
                           disk->size,
                           std::nullopt,
                           text::to_valid_utf8(disk->path)};
    }
    if (!desktop) co_return std::unexpected(std::string(kDesktopUnavailable));
    // Moved into a shared owner so the blocking job can hold the bytes without copying them.
    auto memory = std::make_shared<InMemoryFile>(std::get<InMemoryFile>(std::move(file)));
    auto job = [desktop, memory]() -> std::expected<std::filesystem::path, std::string> {
        auto dir = desktop->folders.received_files_dir();
        if (!dir) return std::unexpected(std::move(dir).error());
        return save_bytes_in_dir(*dir, memory->name, memory->bytes);
    };
    auto saved = co_await blocking_step<std::filesystem::path>("save", std::move(job));
    if (!saved) co_return std::unexpected(std::move(saved).error());
    // An in-memory file saved here is reported with the image kind and the path it was saved
    // under.
    co_return Artifact{std::string(kArtifactImage),
                       memory->name,
                       std::nullopt,
                       memory->mime,
                       memory->bytes.size(),
                       std::nullopt,
                       text::to_valid_utf8(saved->string())};
}

// Tells the phone, on the session the transfer went through, that the transfer ends without the
// file. Queued in the background: a phone that has stopped reading holds only this send, until its
// session is closed.
void abandon_transfer(const async::Executor& executor, std::shared_ptr<link::LinkState> link,
                      const link::SessionRef& session, const std::string& task_id,
                      const std::string& transfer_id) {
    // A session that has already ended is skipped.
    if (session.ended.is_cancelled()) return;
    json::Object complete{{"transfer_id", transfer_id}, {"ok", false}};
    auto frame = link::new_wire_frame(link->own_device_id(), session.device.device_id,
                                      link::MsgKind::FileComplete, task_id,
                                      json::Value(std::move(complete)));
    // A coroutine with no captures that takes its arguments by value: they live in the coroutine
    // frame, which outlives the return of abandon_transfer.
    auto send = [](std::shared_ptr<link::LinkState> link, std::string device_id, std::string text,
                   std::uint64_t serial) -> asio::awaitable<void> {
        auto sent = co_await link::send_text_when_room(std::move(link), std::move(device_id),
                                                       std::move(text), serial);
        (void)sent;  // the phone may be gone meanwhile
    };
    // Spawned rather than awaited, so the delivery returns its cancel text at once.
    async::spawn(executor, "file transfer abandon",
                 send(std::move(link), session.device.device_id, link::wire_frame_to_json(frame),
                      session.serial));
}

asio::awaitable<std::expected<Artifact, std::string>> send_to_origin(
    std::shared_ptr<link::LinkState> link, std::string origin, std::string task_id,
    OutcomeFile file, async::CancelToken cancel) {
    // The whole share goes through the session it starts on, and ends with it.
    auto session = request_session(*link, origin);
    if (!session) co_return std::unexpected(std::move(session).error());
    const std::string name(file_name(file));
    const std::string mime(file_mime(file));
    // Opening and hashing block, so they run on the blocking pool; the file moves into that job.
    auto open_job = [file = std::move(file)]() { return open_source(file); };
    auto opened = co_await blocking_step<std::shared_ptr<FileSource>>("read", std::move(open_job));
    if (!opened) co_return std::unexpected(std::move(opened).error());
    std::shared_ptr<FileSource> source = std::move(*opened);

    // The kind comes only from the MIME type: any image/ type is an image artifact, and everything
    // else is a file.
    const std::string kind(mime.starts_with("image/") ? kArtifactImage : kArtifactFile);
    const std::string transfer_id = uuid::new_uuid_v4();
    const std::string from = link->own_device_id();

    // Registered for this transfer id before the offer is sent, so an acceptance that arrives
    // right after the send is caught.
    link::ReplyWaiter accepted(link, link::MsgKind::FileAccept, transfer_id, *session);
    json::Object offer{{"transfer_id", transfer_id},
                       {"name", name},
                       {"mime", mime},
                       {"size", source->size()},
                       {"sha256", source->sha256()}};
    auto offer_frame = link::new_wire_frame(from, origin, link::MsgKind::FileOffer, task_id,
                                            json::Value(std::move(offer)));
    auto offered = co_await send_unless_cancelled(link, *session, std::move(offer_frame), cancel);
    if (!offered) co_return std::unexpected(std::move(offered).error());
    // From here on a cancelled delivery tells the phone that the file will not come.
    const async::Executor executor = co_await asio::this_coro::executor;
    // Used on every cancelled exit after the offer, so each of them also queues the ok=false
    // completion; a cancellation before the offer was sent returns without it.
    auto cancelled = [&]() -> std::expected<Artifact, std::string> {
        abandon_transfer(executor, link, *session, task_id, transfer_id);
        return std::unexpected(std::string(kCancelledByUser));
    };

    auto accept_wait = await_unless_cancelled(cancel, accepted.take_reply(), kFileAcceptLimit);
    auto accept = co_await std::move(accept_wait);
    if (!accept) {
        if (accept.error() == ReplyMiss::Cancelled) co_return cancelled();
        if (accept.error() == ReplyMiss::Closed)
            co_return std::unexpected(std::string("link closed while waiting for file.accept"));
        // Any other miss, such as the acceptance limit running out, is reported as a refusal.
        co_return std::unexpected(std::string("peer did not accept the file transfer"));
    }

    // The file is read a block of chunks at a time into two buffers in turn: the next block is read
    // on the blocking pool while the chunks of the current one are framed and queued. Each send
    // waits while the phone's queue is full, so a file of any size holds a fixed amount of memory
    // however slowly the phone reads.
    const auto block_bytes =
        static_cast<std::size_t>(std::min<std::uint64_t>(kReadBlockBytes, source->size()));
    const std::array blocks{std::make_shared<std::vector<std::uint8_t>>(block_bytes),
                            std::make_shared<std::vector<std::uint8_t>>(block_bytes)};
    // Length of the block starting at `offset`: for a 1,000,000-byte file, 786,432 at 0 and
    // 213,568 at 786,432.
    auto length_at = [size = source->size()](std::uint64_t offset) {
        return static_cast<std::size_t>(std::min<std::uint64_t>(kReadBlockBytes, size - offset));
    };
    std::optional<ReadJob> reading;
    // An empty file starts no read and skips the loop, so only the completion frame follows the
    // offer.
    if (source->size() != 0) reading = co_await read_ahead(source, blocks[0], 0, length_at(0));
    std::uint64_t seq = 0;
    for (std::uint64_t offset = 0, turn = 0; offset < source->size(); ++turn) {
        // reading always holds the job for this turn's block here: it was started either before
        // the loop or on the previous turn.
        auto read = co_await block_read(std::move(*reading));
        if (!read) co_return std::unexpected(std::move(read).error());
        const std::vector<std::uint8_t>& block = *blocks[turn % 2];
        const std::size_t length = *read;
        const std::uint64_t next = offset + length;
        // The next read targets the other buffer, whose block from the previous turn has by now
        // been fully sent.
        if (next < source->size())
            reading = co_await read_ahead(source, blocks[(turn + 1) % 2], next, length_at(next));
        // seq counts chunks across blocks: the 1,000,000-byte file gives 16 chunks from the first
        // block and 5 from the second (the last holding 16,960 bytes), so seq runs from 0 to 20.
        for (std::size_t at = 0; at < length; at += kFileChunkBytes, ++seq) {
            const auto part = std::span<const std::uint8_t>(block).subspan(
                at, std::min(kFileChunkBytes, length - at));
            json::Object payload;
            payload.emplace("transfer_id", transfer_id);
            payload.emplace("seq", seq);
            payload.emplace("b64", base64::encode(part));
            auto chunk_frame = link::new_wire_frame(from, origin, link::MsgKind::FileChunk, task_id,
                                                    json::Value(std::move(payload)));
            // Checked before each send as well, so a cancellation is honoured even when the send
            // itself would go through at once.
            if (cancel.is_cancelled()) co_return cancelled();
            auto sent =
                co_await send_unless_cancelled(link, *session, std::move(chunk_frame), cancel);
            // A send that fails while the token is cancelled counts as a cancellation, so the
            // phone is still told the file will not come.
            if (!sent && cancel.is_cancelled()) co_return cancelled();
            if (!sent) co_return std::unexpected(std::move(sent).error());
        }
        offset = next;
    }
    json::Object complete{{"transfer_id", transfer_id}, {"ok", true}};
    auto complete_frame = link::new_wire_frame(from, origin, link::MsgKind::FileComplete, task_id,
                                               json::Value(std::move(complete)));
    auto completed =
        co_await send_unless_cancelled(link, *session, std::move(complete_frame), cancel);
    if (!completed && cancel.is_cancelled()) co_return cancelled();
    if (!completed) co_return std::unexpected(std::move(completed).error());

    // The artifact records the transfer id and no local path.
    co_return Artifact{kind, name, std::nullopt, mime, source->size(), transfer_id, std::nullopt};
}

}  // namespace

std::expected<std::filesystem::path, std::string> save_bytes_in_dir(
    const std::filesystem::path& dir, std::string_view name, std::span<const std::uint8_t> bytes) {
    std::error_code ec;
    // Fails only if the directory cannot be made; an existing directory is fine.
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(ec.message());
    auto path = dir / std::filesystem::path(std::string(name));
    // Never through a link someone left under that name.
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(errno_text(errno));
    std::size_t done = 0;
    while (done < bytes.size()) {
        // write may accept fewer bytes than asked, so the loop continues from where the last write
        // stopped.
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // errno is saved before close, which may overwrite it.
            const int error = errno;
            ::close(fd);
            return std::unexpected(errno_text(error));
        }
        done += static_cast<std::size_t>(n);
    }
    // A failing close is reported too, since close can report an error for data already written.
    if (::close(fd) != 0) return std::unexpected(errno_text(errno));
    return path;
}

asio::awaitable<std::expected<Artifact, std::string>> deliver_artifact(
    TaskContext context, std::optional<std::string> origin, std::string task_id, OutcomeFile file,
    async::CancelToken cancel) {
    // Without an origin the file is kept on this PC; otherwise it goes to the origin device.
    if (!origin) co_return co_await keep_on_this_pc(context.desktop, std::move(file));
    co_return co_await send_to_origin(context.link, std::move(*origin), std::move(task_id),
                                      std::move(file), std::move(cancel));
}

std::string artifact_note(const std::expected<Artifact, std::string>& delivered) {
    // Both forms start with a space, as in " [artifact: report.pdf]".
    if (delivered) return fmt::format(" [artifact: {}]", delivered->name);
    return fmt::format(" [artifact failed: {}]", delivered.error());
}

}  // namespace yelt::brain

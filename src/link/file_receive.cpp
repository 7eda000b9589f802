#include "link/file_receive.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "common/base64.hpp"
#include "common/cancel_token.hpp"
#include "common/crypto.hpp"
#include "common/limited_wait.hpp"
#include "common/log.hpp"
#include "common/run_blocking.hpp"
#include "common/spawn.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "common/uuid.hpp"
#include "common/wakeup.hpp"
#include "link/link_state.hpp"

namespace yelt::link {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Bytes of the stem that a shortened name keeps at least before its extension is given up.
constexpr std::size_t kMinStemBytes = 16;

std::string errno_text(int error) {
    return std::error_code(error, std::generic_category()).message();
}

std::string cannot_save(int error) {
    return fmt::format("cannot save file: {}", errno_text(error));
}

bool is_replaced_char(unsigned char c) {
    switch (c) {
        case '"':
        case '*':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '\\':
        case '|':
            return true;
        default:
            return c < 0x20;
    }
}

// `cleaned` with `suffix` between its stem and extension, no longer than `name_max` bytes.
std::string name_with_suffix(std::string_view cleaned, std::string_view suffix,
                             std::size_t name_max) {
    const auto dot = cleaned.rfind('.');
    std::string_view stem = dot == std::string_view::npos ? cleaned : cleaned.substr(0, dot);
    std::string_view ext = dot == std::string_view::npos ? std::string_view() : cleaned.substr(dot);
    if (stem.size() + suffix.size() + ext.size() > name_max) {
        // An extension too long to keep is shortened with the rest of the name.
        if (ext.size() + suffix.size() + kMinStemBytes > name_max) {
            stem = cleaned;
            ext = {};
        }
        const std::size_t room =
            name_max > suffix.size() + ext.size() ? name_max - suffix.size() - ext.size() : 0;
        stem = utf8::cut_bytes(stem, room);
    }
    std::string name(stem);
    name += suffix;
    name += ext;
    return name;
}

// The file a reception writes into: created private and exclusive beside its final place, removed
// unless it is committed under its final name. Used by one job at a time.
class PartFile {
  public:
    PartFile(int dir_fd, int fd, std::string name)
        : dir_fd_(dir_fd), fd_(fd), name_(std::move(name)) {}
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;
    ~PartFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!committed_) ::unlinkat(dir_fd_, name_.c_str(), 0);
        ::close(dir_fd_);
    }

    // Creates the folder with its missing parents and an empty part file in it. Blocks.
    static std::expected<std::shared_ptr<PartFile>, std::string> create(const fs::path& dir) {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec)
            return std::unexpected(fmt::format("cannot create {}: {}", dir.string(), ec.message()));
        const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir_fd < 0)
            return std::unexpected(
                fmt::format("cannot create {}: {}", dir.string(), errno_text(errno)));
        std::string name = fmt::format(".yelt-{}.part", uuid::new_uuid_v4());
        const int fd = ::openat(dir_fd, name.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            const int error = errno;
            ::close(dir_fd);
            return std::unexpected(cannot_save(error));
        }
        return std::make_shared<PartFile>(dir_fd, fd, std::move(name));
    }

    [[nodiscard]] std::uint64_t size() const { return size_; }

    // Appends the bytes and hashes them: the file's digest is made where its bytes are written,
    // beside the write on the blocking pool, so that the session reading the pieces does less.
    // Blocks.
    [[nodiscard]] std::expected<void, std::string> append(crypto::Bytes bytes) {
        hash_.update(bytes);
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(cannot_save(errno));
            }
            done += static_cast<std::size_t>(n);
        }
        size_ += bytes.size();
        return {};
    }

    // The digest of every byte appended; once, after the last.
    [[nodiscard]] std::string digest_hex() { return hash_.finish_hex(); }

    // Closes the file and gives it the first free name made from `cleaned`; never replaces
    // anything already there, a link included. Blocks.
    [[nodiscard]] std::expected<std::string, std::string> commit(std::string_view cleaned) {
        if (::close(std::exchange(fd_, -1)) != 0) return std::unexpected(cannot_save(errno));
        long name_max = ::fpathconf(dir_fd_, _PC_NAME_MAX);
        if (name_max <= 0) name_max = 255;
        const auto max = static_cast<std::size_t>(name_max);
        for (unsigned n = 0; n <= kNumberedNameAttempts; ++n) {
            std::string candidate = candidate_name(cleaned, n, max);
            const int error = place(candidate);
            if (error == 0) return candidate;
            if (error != EEXIST) return std::unexpected(cannot_save(error));
        }
        std::string random =
            name_with_suffix(cleaned, fmt::format("-{}", uuid::new_uuid_v4()), max);
        const int error = place(random);
        if (error != 0) return std::unexpected(cannot_save(error));
        return random;
    }

  private:
    // Moves the part file to `target` unless something exists there; 0 or the errno.
    int place(const std::string& target) {
        if (::renameat2(dir_fd_, name_.c_str(), dir_fd_, target.c_str(), RENAME_NOREPLACE) == 0) {
            committed_ = true;
            return 0;
        }
        if (errno != EINVAL && errno != ENOSYS) return errno;
        // A file system without exclusive rename: a hard link refuses an existing target too.
        if (::linkat(dir_fd_, name_.c_str(), dir_fd_, target.c_str(), 0) != 0) return errno;
        committed_ = true;
        ::unlinkat(dir_fd_, name_.c_str(), 0);
        return 0;
    }

    int dir_fd_;
    int fd_;
    std::string name_;
    std::uint64_t size_ = 0;
    crypto::Sha256 hash_;
    bool committed_ = false;
};

std::uint64_t non_negative_integer(const json::Value* value) {
    if (!value || value->type() != json::Value::Type::PosInt) return 0;
    return value->as_u64().value_or(0);
}

// Decoded pieces gather in a batch and go to the reception task, and from there to the disk,
// once this much has come: a fast phone costs a few hand-offs between threads per batch, not
// several per piece.
constexpr std::size_t kWriteBatchBytes = 1024 * 1024;
// Batches handed on and not yet written, at most: with this many, the reading session waits
// before it reads on, so a disk slower than the link holds a reception to a few batches instead of
// everything up to the size limit.
constexpr std::size_t kBatchesInFlight = 4;
// Written batches kept for reuse, so that a reception does not allocate and clear a batch for
// every one it writes: as many as can be out at once besides the one being filled.
constexpr std::size_t kSpareBatches = kBatchesInFlight;

// File bytes for the disk: the first `size` bytes of `bytes`. The rest is left uninitialised: a
// batch is filled by decoding pieces into it, and zeroing each new megabyte first cost as much as
// the copy into the file.
struct Batch {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t capacity = 0;
    std::size_t size = 0;

    // Room for `more` bytes after the first `size`; a new batch gets its whole size at once
    // rather than growing piece by piece.
    void make_room(std::size_t more) {
        if (capacity - size >= more) return;
        const std::size_t grown = std::max(kWriteBatchBytes, size) + more;
        auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(grown);
        if (size != 0) std::memcpy(bigger.get(), bytes.get(), size);
        bytes = std::move(bigger);
        capacity = grown;
    }
};
// The end of the data: none when it came whole, else the failure text.
struct IntakeEnd {
    std::optional<std::string> failure;
};
using IntakeEvent = std::variant<Batch, IntakeEnd>;

// The part of a reception that runs where the pieces arrive, on the reading session's thread:
// each piece is checked and decoded into the current batch there, in arrival order; only full
// batches and the end go on to the reception task, which hashes and writes them. Guarded by its
// own mutex, since a replacing session may deliver while the replaced one still does.
class Intake {
  public:
    Intake(std::uint64_t offered_size, std::uint64_t max_bytes)
        : offered_size_(offered_size), max_bytes_(max_bytes), last_frame_(Clock::now()) {}

    // Takes one frame of the transfer stream; full batches and the end go out on `events`. True
    // when the caller should wait for room (wait_for_room) before it hands over the next frame.
    [[nodiscard]] bool take(WireFrame frame, const async::UnboundedSender<IntakeEvent>& events) {
        std::lock_guard lock(mutex_);
        take_locked(std::move(frame), events);
        return !ended_ && !closed_ && in_flight_ >= kBatchesInFlight;
    }

    // When a frame came last (the start when none has), also one that came after the end.
    [[nodiscard]] Clock::time_point last_frame() {
        std::lock_guard lock(mutex_);
        return last_frame_;
    }

    // Frames that came after the end of the data or a failure, and were dropped.
    [[nodiscard]] std::uint64_t dropped() {
        std::lock_guard lock(mutex_);
        return dropped_;
    }

    // A written batch's buffer, to fill again; makes room for one more batch.
    void recycle(Batch batch) {
        std::unique_lock lock(mutex_);
        batch.size = 0;
        if (spares_.size() < kSpareBatches) spares_.push_back(std::move(batch));
        --in_flight_;
        wake_room_waiters(std::move(lock));
    }

    // The reception failed: what still arrives is dropped, and nothing waits for room any more.
    void give_up() {
        std::unique_lock lock(mutex_);
        ended_ = true;
        closed_ = true;
        batch_ = Batch{};
        spares_.clear();
        wake_room_waiters(std::move(lock));
    }

    // The reception has ended, however: nothing waits for room any more.
    void close() {
        std::unique_lock lock(mutex_);
        closed_ = true;
        wake_room_waiters(std::move(lock));
    }

    // Completes once there is room for another batch or the reception has ended. Any number of
    // sessions may wait at once.
    static asio::awaitable<void> wait_for_room(std::shared_ptr<Intake> intake) {
        for (;;) {
            async::Wakeup wakeup;
            {
                std::lock_guard lock(intake->mutex_);
                if (intake->closed_ || intake->in_flight_ < kBatchesInFlight) co_return;
                intake->room_waiters_.push_back(wakeup);
            }
            co_await wakeup.wait();
        }
    }

  private:
    // Wakes every session waiting for room: taken under the lock, woken after it.
    void wake_room_waiters(std::unique_lock<std::mutex> lock) {
        auto woken = std::exchange(room_waiters_, {});
        lock.unlock();
        for (const auto& wakeup : woken)
            wakeup.notify();
    }

    void take_locked(WireFrame frame, const async::UnboundedSender<IntakeEvent>& events) {
        last_frame_ = Clock::now();
        if (ended_) {
            ++dropped_;
            return;
        }
        if (frame.type == MsgKind::FileComplete) {
            const json::Value* ok = frame.payload.find("ok");
            if (ok && ok->as_bool() == false) return fail(events, std::string(kSenderAborted));
            return finish(events);
        }
        if (frame.type != MsgKind::FileChunk) {
            log::warn(kTransferLogTarget,
                      fmt::format("transfer stream got unexpected {}", kind_name(frame.type)));
            return;
        }
        const std::uint64_t seq = non_negative_integer(frame.payload.find("seq"));
        if (seq != expected_seq_)
            return fail(events, fmt::format("out-of-order chunk (got {}, expected {})", seq,
                                            expected_seq_));
        ++expected_seq_;
        const json::Value* b64 = frame.payload.find("b64");
        if (!b64 || !b64->as_string()) return fail(events, std::string(kChunkWithoutB64));
        // The piece is public: the table decoder, with the same strict rules.
        const std::string& encoded = *b64->as_string();
        const std::size_t room = base64::decoded_capacity(encoded.size());
        batch_.make_room(room);
        const std::optional<std::size_t> size =
            base64::decode_public(encoded, batch_.bytes.get() + batch_.size);
        if (!size) return fail(events, std::string(kBadChunkBase64));
        // Nothing beyond the limit reaches the disk.
        if (received_ + *size > max_bytes_) return fail(events, std::string(kTransferTooLarge));
        received_ += *size;
        batch_.size += *size;
        if (offered_size_ != 0 && received_ >= offered_size_) return finish(events);
        if (batch_.size >= kWriteBatchBytes) hand_on(events);
    }

    void hand_on(const async::UnboundedSender<IntakeEvent>& events) {
        ++in_flight_;
        (void)events.send(std::exchange(batch_, Batch{}));
        if (!spares_.empty()) {
            batch_ = std::move(spares_.back());
            spares_.pop_back();
        }
    }
    void finish(const async::UnboundedSender<IntakeEvent>& events) {
        if (batch_.size != 0) hand_on(events);
        ended_ = true;
        (void)events.send(IntakeEnd{});
    }
    void fail(const async::UnboundedSender<IntakeEvent>& events, std::string failure) {
        ended_ = true;
        batch_ = Batch{};
        (void)events.send(IntakeEnd{std::move(failure)});
    }

    std::mutex mutex_;
    const std::uint64_t offered_size_;
    const std::uint64_t max_bytes_;
    Clock::time_point last_frame_;
    std::uint64_t expected_seq_ = 0;
    std::uint64_t received_ = 0;
    Batch batch_;
    std::vector<Batch> spares_;
    std::size_t in_flight_ = 0;  // batches handed on and not yet written
    std::vector<async::Wakeup> room_waiters_;
    std::uint64_t dropped_ = 0;
    bool ended_ = false;   // by the end of the data or a failure: later frames are dropped
    bool closed_ = false;  // the reception has ended
};

// Removes the transfer stream exactly once, on every way out of a reception that registered it,
// and releases the sessions that wait for its intake to have room.
class StreamRegistration {
  public:
    StreamRegistration(std::shared_ptr<LinkState> link, std::string transfer_id,
                       std::string device_id, std::shared_ptr<Intake> intake, const void* sink)
        : link_(std::move(link)),
          transfer_id_(std::move(transfer_id)),
          device_id_(std::move(device_id)),
          intake_(std::move(intake)),
          sink_(sink) {}
    StreamRegistration(const StreamRegistration&) = delete;
    StreamRegistration& operator=(const StreamRegistration&) = delete;
    ~StreamRegistration() {
        // A failed reception's stream may have been replaced while it drained: the successor
        // keeps its own.
        link_->remove_transfer_stream(transfer_id_, device_id_, draining_ ? sink_ : nullptr);
        intake_->close();
    }

    // From now on the stream only swallows what still arrives.
    void drain() {
        draining_ = true;
        intake_->give_up();
    }
    [[nodiscard]] const std::string& transfer_id() const { return transfer_id_; }
    [[nodiscard]] const std::string& device_id() const { return device_id_; }
    [[nodiscard]] Intake& intake() const { return *intake_; }

  private:
    std::shared_ptr<LinkState> link_;
    std::string transfer_id_;
    std::string device_id_;
    std::shared_ptr<Intake> intake_;
    const void* sink_;
    bool draining_ = false;
};

// Whether the phone is told that the PC gave up its transfer: not when the phone gave up itself,
// nor when its stream went to a newer reception of the same transfer id.
bool tells_phone(std::string_view failure) {
    return failure != kSenderAborted && failure != kLinkClosedMidTransfer;
}

// "file.complete" with "ok" false for a transfer the PC gave up, so that the phone stops sending.
// Queued in the background: a phone that has stopped reading holds only this send, until its
// session is closed.
asio::awaitable<void> tell_phone_failed(std::shared_ptr<LinkState> link, std::string device_id,
                                        std::string transfer_id,
                                        std::optional<std::string> task_id) {
    json::Object payload{{"transfer_id", std::move(transfer_id)}, {"ok", false}};
    WireFrame frame = new_wire_frame(link->own_device_id(), device_id, MsgKind::FileComplete,
                                     std::move(task_id), json::Value(std::move(payload)));
    auto sent = co_await send_when_room(std::move(link), std::move(device_id), std::move(frame));
    (void)sent;  // a phone that is gone has nothing to stop
}

// Keeps a failed (and draining) reception's stream until its phone has stopped sending (no frame
// for `quiet`), so that the pieces still on their way are dropped quietly; then one line says how
// many were.
asio::awaitable<void> drain_failed(std::unique_ptr<StreamRegistration> registration,
                                   Clock::duration quiet) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        const auto deadline = registration->intake().last_frame() + quiet;
        if (Clock::now() >= deadline) break;
        timer.expires_at(deadline);
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) break;
    }
    // The stream goes before the line is written, so that whoever reads the line finds it gone.
    const std::uint64_t dropped = registration->intake().dropped();
    const std::string line =
        fmt::format("transfer {} from {}: dropped {} pieces that came after it failed",
                    registration->transfer_id(), registration->device_id(), dropped);
    registration.reset();
    if (dropped != 0) log::warn(kTransferLogTarget, line);
}

// Writes a batch into the part file and gives its buffer back to the intake.
asio::awaitable<std::expected<void, std::string>> write_out(std::shared_ptr<PartFile> part,
                                                            std::shared_ptr<Intake> intake,
                                                            Batch batch) {
    auto write = [part, intake, batch = std::move(batch)]() mutable {
        auto written = part->append(crypto::Bytes(batch.bytes.get(), batch.size));
        intake->recycle(std::move(batch));
        return written;
    };
    auto written = co_await async::run_blocking(std::move(write));
    co_return written;
}

// The next event of the intake. The wait ends after `limit` without a frame: counted from the
// start of the wait, and from each frame that arrives meanwhile (a frame that only adds to the
// current batch sends no event). Fails with the reception's failure text.
asio::awaitable<std::expected<IntakeEvent, std::string>> next_event(
    async::UnboundedReceiver<IntakeEvent>& events, Intake& intake, Clock::duration limit) {
    const auto start = Clock::now();
    for (;;) {
        const auto deadline = std::max(start, intake.last_frame()) + limit;
        const auto now = Clock::now();
        if (now >= deadline) co_return std::unexpected(std::string(kTransferStalled));
        auto next = events.receive();
        auto waited =
            co_await async::with_limit(std::move(next), deadline - now, async::CancelToken());
        if (!waited) continue;
        if (!*waited) co_return std::unexpected(std::string(kLinkClosedMidTransfer));
        co_return std::move(**waited);
    }
}

}  // namespace

std::expected<TransferOffer, std::string> read_transfer_offer(const json::Value& payload) {
    const json::Value* id = payload.find("transfer_id");
    if (!id || !id->as_string()) return std::unexpected(std::string(kOfferWithoutTransferId));
    TransferOffer offer;
    offer.transfer_id = *id->as_string();
    const json::Value* name = payload.find("name");
    offer.name = name && name->as_string() ? *name->as_string() : std::string(kDefaultReceivedName);
    offer.size = non_negative_integer(payload.find("size"));
    const json::Value* sha = payload.find("sha256");
    if (sha && sha->as_string()) offer.sha256 = *sha->as_string();
    return offer;
}

std::string clean_received_name(std::string_view offered) {
    std::string replaced(offered);
    for (char& c : replaced)
        if (is_replaced_char(static_cast<unsigned char>(c))) c = '_';
    std::string_view name = text::trim(replaced);
    while (!name.empty() && name.front() == '.')
        name.remove_prefix(1);
    while (!name.empty() && name.back() == '.')
        name.remove_suffix(1);
    if (name.empty()) return std::string(kDefaultReceivedName);
    return std::string(name);
}

std::string candidate_name(std::string_view cleaned, unsigned n, std::size_t name_max) {
    if (n == 0) return name_with_suffix(cleaned, {}, name_max);
    return name_with_suffix(cleaned, fmt::format(" ({})", n), name_max);
}

asio::awaitable<std::expected<fs::path, std::string>> receive_file(
    std::shared_ptr<LinkState> link, std::string device_id, WireFrame offer_frame,
    std::shared_ptr<platform::KnownFolders> folders, std::shared_ptr<ReceptionSlots> slots,
    ReceiveOptions options) {
    using Failure = std::unexpected<std::string>;

    auto find_dir = [folders]() -> std::expected<fs::path, std::string> {
        if (!folders) return std::unexpected(std::string("no folder for received files"));
        return folders->received_files_dir();
    };
    auto dir = co_await async::run_blocking(std::move(find_dir));
    if (!dir) co_return Failure(std::move(dir).error());

    auto read = read_transfer_offer(offer_frame.payload);
    if (!read) co_return Failure(std::move(read).error());
    TransferOffer offer = std::move(*read);
    if (offer.size > options.max_bytes)
        co_return Failure(fmt::format("refusing transfer of {} bytes (too large)", offer.size));

    std::optional<ReceptionSlots::Ticket> ticket =
        slots ? slots->try_take(device_id) : std::nullopt;
    if (slots && !ticket) co_return Failure(std::string(kTooManyReceptions));

    // The folder and the part file exist before the phone is asked to send anything.
    auto make_part = [folder = *dir] { return PartFile::create(folder); };
    auto created = co_await async::run_blocking(std::move(make_part));
    if (!created) co_return Failure(std::move(created).error());
    std::shared_ptr<PartFile> part = std::move(*created);

    // The pieces are taken where they arrive; the task waits for batches and the end.
    auto intake = std::make_shared<Intake>(offer.size, options.max_bytes);
    auto [event_sender, event_receiver] = async::make_unbounded<IntakeEvent>();
    std::optional<async::UnboundedReceiver<IntakeEvent>> events(std::move(event_receiver));
    const void* sink = link->insert_transfer_sink(
        offer.transfer_id, device_id,
        [intake, sender = std::move(event_sender)](WireFrame frame) -> RoomWait {
            if (!intake->take(std::move(frame), sender)) return {};
            return [intake] { return Intake::wait_for_room(intake); };
        });
    auto registration = std::make_unique<StreamRegistration>(link, offer.transfer_id,
                                                             std::string(device_id), intake, sink);

    json::Object accept_payload{{"transfer_id", offer.transfer_id}};
    WireFrame accept = new_wire_frame(link->own_device_id(), device_id, MsgKind::FileAccept,
                                      offer_frame.task_id, json::Value(std::move(accept_payload)));
    auto accepted = co_await send_when_room(link, std::string(device_id), std::move(accept));
    if (!accepted) co_return Failure(std::move(accepted).error());

    // From here on the phone is told when the PC gives up.
    const async::Executor executor = co_await asio::this_coro::executor;
    auto give_up = [&](std::string failure) -> Failure {
        if (tells_phone(failure))
            async::spawn(
                executor, "file reception failure",
                tell_phone_failed(link, device_id, offer.transfer_id, offer_frame.task_id));
        return Failure(std::move(failure));
    };

    std::optional<std::string> failed;
    for (;;) {
        auto event = co_await next_event(*events, *intake, options.chunk_wait);
        if (!event) {
            failed = std::move(event).error();
            break;
        }
        if (auto* end = std::get_if<IntakeEnd>(&*event)) {
            failed = std::move(end->failure);
            break;
        }
        auto written = co_await write_out(part, intake, std::get<Batch>(std::move(*event)));
        if (!written) {
            failed = std::move(written).error();
            break;
        }
    }
    // Every batch was queued before the end.
    events.reset();
    if (failed) {
        Failure failure = give_up(std::move(*failed));
        // Pieces still on their way are dropped where they arrive, without a line each.
        if (tells_phone(failure.error())) {
            registration->drain();
            async::spawn(executor, "failed transfer drain",
                         drain_failed(std::move(registration), options.chunk_wait));
        }
        co_return failure;
    }
    registration.reset();

    if (!offer.sha256.empty() && part->digest_hex() != offer.sha256)
        co_return give_up(std::string(kShaMismatch));

    auto commit = [part, cleaned = clean_received_name(offer.name)] {
        return part->commit(cleaned);
    };
    auto saved = co_await async::run_blocking(std::move(commit));
    if (!saved) co_return give_up(std::move(saved).error());
    co_return *dir / *saved;
}

}  // namespace yelt::link

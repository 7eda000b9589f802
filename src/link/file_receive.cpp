#include "link/file_receive.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "common/base64.hpp"
#include "common/cancel_token.hpp"
#include "common/crypto.hpp"
#include "common/limited_wait.hpp"
#include "common/log.hpp"
#include "common/run_blocking.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "link/link_state.hpp"

namespace yelt::link {

namespace fs = std::filesystem;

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

// The first bytes of `s`, at most `max`, ending on a character boundary. A character is at most
// four bytes; bytes that are not UTF-8 there are cut at `max` rather than searched back to nothing.
std::string_view cut_utf8_bytes(std::string_view s, std::size_t max) {
    if (s.size() <= max) return s;
    const auto continues = [&](std::size_t i) {
        return (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
    };
    std::size_t end = max;
    while (end > 0 && max - end < 3 && continues(end))
        --end;
    if (continues(end)) end = max;
    return s.substr(0, end);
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
        stem = cut_utf8_bytes(stem, room);
    }
    std::string name(stem);
    name += suffix;
    name += ext;
    return name;
}

// The file a reception writes into: created private and exclusive beside its final place, hashed
// as it grows, removed unless it is committed under its final name. Used by one job at a time.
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

    // Appends the bytes and hashes them. Blocks.
    [[nodiscard]] std::expected<void, std::string> append(crypto::Bytes bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(cannot_save(errno));
            }
            done += static_cast<std::size_t>(n);
        }
        hash_.update(bytes);
        size_ += bytes.size();
        return {};
    }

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
        std::string random = name_with_suffix(cleaned, "-" + uuid::new_uuid_v4(), max);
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
    crypto::Sha256 hash_;
    std::uint64_t size_ = 0;
    bool committed_ = false;
};

// Removes the transfer stream exactly once, on every way out of a reception that registered it.
class StreamRegistration {
  public:
    StreamRegistration(std::shared_ptr<LinkState> link, std::string transfer_id,
                       std::string device_id)
        : link_(std::move(link)),
          transfer_id_(std::move(transfer_id)),
          device_id_(std::move(device_id)) {}
    StreamRegistration(const StreamRegistration&) = delete;
    StreamRegistration& operator=(const StreamRegistration&) = delete;
    ~StreamRegistration() { link_->remove_transfer_stream(transfer_id_, device_id_); }

  private:
    std::shared_ptr<LinkState> link_;
    std::string transfer_id_;
    std::string device_id_;
};

// Decoded pieces gather in the reception's write buffer and reach the file and the hash together
// once this much has come, so that a fast phone costs one blocking job per batch, not per piece.
constexpr std::size_t kWriteBatchBytes = 256 * 1024;

// Writes and hashes the first `size` bytes of `buffer`.
asio::awaitable<std::expected<void, std::string>> write_out(
    std::shared_ptr<PartFile> part, std::shared_ptr<std::vector<std::uint8_t>> buffer,
    std::size_t size) {
    auto write = [part, buffer, size] { return part->append(crypto::Bytes(buffer->data(), size)); };
    auto written = co_await async::run_blocking(std::move(write));
    co_return written;
}

std::uint64_t non_negative_integer(const json::Value* value) {
    if (!value || value->type() != json::Value::Type::PosInt) return 0;
    return value->as_u64().value_or(0);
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

    std::optional<async::UnboundedReceiver<WireFrame>> stream(
        link->insert_transfer_stream(offer.transfer_id, device_id));
    std::optional<StreamRegistration> registration(std::in_place, link, offer.transfer_id,
                                                   std::string(device_id));

    json::Object accept_payload{{"transfer_id", offer.transfer_id}};
    WireFrame accept = new_wire_frame(link->own_device_id(), device_id, MsgKind::FileAccept,
                                      offer_frame.task_id, json::Value(std::move(accept_payload)));
    auto accepted = co_await send_when_room(link, std::string(device_id), std::move(accept));
    if (!accepted) co_return Failure(std::move(accepted).error());

    std::uint64_t expected_seq = 0;
    // The reception's write buffer: every piece is decoded straight into it, after the pieces not
    // yet written (`pending` bytes); a write has always finished before the buffer is touched
    // again. It only grows, so it is never cleared.
    auto buffer = std::make_shared<std::vector<std::uint8_t>>();
    std::size_t pending = 0;
    for (;;) {
        auto next = stream->receive();
        auto waited =
            co_await async::with_limit(std::move(next), options.chunk_wait, async::CancelToken());
        if (!waited) co_return Failure(std::string(kTransferStalled));
        if (!*waited) co_return Failure(std::string(kLinkClosedMidTransfer));
        WireFrame frame = std::move(**waited);

        if (frame.type == MsgKind::FileComplete) {
            const json::Value* ok = frame.payload.find("ok");
            if (ok && ok->as_bool() == false) co_return Failure(std::string(kSenderAborted));
            break;
        }
        if (frame.type == MsgKind::FileChunk) {
            const std::uint64_t seq = non_negative_integer(frame.payload.find("seq"));
            if (seq != expected_seq)
                co_return Failure(
                    fmt::format("out-of-order chunk (got {}, expected {})", seq, expected_seq));
            ++expected_seq;
            const json::Value* b64 = frame.payload.find("b64");
            if (!b64 || !b64->as_string()) co_return Failure(std::string(kChunkWithoutB64));
            // The piece is public: the table decoder, with the same strict rules.
            const std::string& encoded = *b64->as_string();
            const std::size_t room = base64::decoded_capacity(encoded.size());
            if (buffer->size() < pending + room) buffer->resize(pending + room);
            const std::optional<std::size_t> size =
                base64::decode_public(encoded, buffer->data() + pending);
            if (!size) co_return Failure(std::string(kBadChunkBase64));
            // Nothing beyond the limit reaches the disk.
            if (part->size() + pending + *size > options.max_bytes)
                co_return Failure(std::string(kTransferTooLarge));
            pending += *size;
            if (pending >= kWriteBatchBytes) {
                auto written = co_await write_out(part, buffer, pending);
                if (!written) co_return Failure(std::move(written).error());
                pending = 0;
            }
        } else {
            log::warn(kTransferLogTarget,
                      fmt::format("transfer stream got unexpected {}", kind_name(frame.type)));
        }
        if (offer.size != 0 && part->size() + pending >= offer.size) break;
    }
    stream.reset();
    registration.reset();
    if (pending != 0) {
        auto written = co_await write_out(part, buffer, pending);
        if (!written) co_return Failure(std::move(written).error());
    }

    if (!offer.sha256.empty() && part->digest_hex() != offer.sha256)
        co_return Failure(std::string(kShaMismatch));

    auto commit = [part, cleaned = clean_received_name(offer.name)] {
        return part->commit(cleaned);
    };
    auto saved = co_await async::run_blocking(std::move(commit));
    if (!saved) co_return Failure(std::move(saved).error());
    co_return *dir / *saved;
}

}  // namespace yelt::link

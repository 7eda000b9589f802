#pragma once
// The PC's side of a file that a paired phone sends: the offer is accepted, the pieces are streamed
// into a private temporary file in the received-files folder while they are hashed, and the checked
// file is renamed to the first free name there.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/awaitable.hpp"
#include "common/json_value.hpp"
#include "link/reception_slots.hpp"
#include "link/wire_frame.hpp"
#include "platform/known_folders.hpp"

namespace yelt::link {

class LinkState;

inline constexpr std::string_view kTransferLogTarget = "yelt_desktop::link::transfer";
// Offers above this size are refused; a reception that receives more is ended. Exactly this many
// bytes are allowed.
inline constexpr std::uint64_t kMaxReceivedFileBytes = 536'870'912;
// Each wait for the next frame of a transfer.
inline constexpr std::chrono::seconds kChunkWaitLimit{30};
inline constexpr std::string_view kDefaultReceivedName = "received-file";
// Numbered names tried before a random one.
inline constexpr unsigned kNumberedNameAttempts = 999;

inline constexpr std::string_view kOfferWithoutTransferId = "file.offer without transfer_id";
inline constexpr std::string_view kTooManyReceptions =
    "refusing transfer: 4 files from this device are already being received";
inline constexpr std::string_view kTransferStalled = "file transfer stalled (chunk timeout)";
inline constexpr std::string_view kLinkClosedMidTransfer = "link closed mid-transfer";
inline constexpr std::string_view kChunkWithoutB64 = "file.chunk without b64";
inline constexpr std::string_view kBadChunkBase64 = "bad chunk base64";
inline constexpr std::string_view kTransferTooLarge = "transfer exceeded size limit";
inline constexpr std::string_view kSenderAborted = "sender aborted the transfer";
inline constexpr std::string_view kShaMismatch =
    "sha256 mismatch \u2014 transfer corrupted, file discarded";

// The view of a "file.offer" payload that a reception reads.
struct TransferOffer {
    std::string transfer_id;
    std::string name;        // "received-file" when absent or not a string
    std::uint64_t size = 0;  // 0: unknown (also for anything but a non-negative integer)
    std::string sha256;      // empty: not checked

    friend bool operator==(const TransferOffer&, const TransferOffer&) = default;
};

// Fails only for a missing or non-string "transfer_id" (an empty one is accepted).
[[nodiscard]] std::expected<TransferOffer, std::string> read_transfer_offer(
    const json::Value& payload);

// The offered name as one file name: path separators, the characters "*:<>?| and control
// characters become "_", white space and dots are taken off both ends, and an empty result is
// "received-file". Nothing of a path survives.
[[nodiscard]] std::string clean_received_name(std::string_view offered);

// The name tried for attempt `n` of `cleaned`: the name itself for 0, else the stem, " (n)" and the
// extension (split at the last "."). A name longer than `name_max` bytes is shortened at a UTF-8
// boundary, keeping its extension and number.
[[nodiscard]] std::string candidate_name(std::string_view cleaned, unsigned n,
                                         std::size_t name_max = 255);

// The product's limits unless a test shortens them.
struct ReceiveOptions {
    std::chrono::steady_clock::duration chunk_wait = kChunkWaitLimit;
    std::uint64_t max_bytes = kMaxReceivedFileBytes;
};

// Receives the file that `device_id` offers with `offer`, from start to end, and returns the path
// it was saved at, or the failure text. Only that device's pieces are taken. A failure leaves
// nothing behind in the folder and tells the phone nothing. `slots` (may be null) limits how many
// receptions one device runs at once; an offer over the limit is refused before it is accepted.
// Reports nothing itself except a frame of an unexpected kind on the stream (logged).
[[nodiscard]] asio::awaitable<std::expected<std::filesystem::path, std::string>> receive_file(
    std::shared_ptr<LinkState> link, std::string device_id, WireFrame offer,
    std::shared_ptr<platform::KnownFolders> folders, std::shared_ptr<ReceptionSlots> slots,
    ReceiveOptions options = {});

}  // namespace yelt::link

#pragma once
// Turns a file that a desktop action produced into an artifact of the task: saved for the user on
// this PC, or, for a task a phone started, sent to that phone in chunks.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "brain/artifact.hpp"
#include "brain/task_context.hpp"
#include "common/awaitable.hpp"
#include "common/cancel_token.hpp"
#include "desktop_io/action_outcome.hpp"

namespace yelt::brain {

inline constexpr std::size_t kFileChunkBytes = 49'152;
inline constexpr std::chrono::seconds kFileAcceptLimit{60};
// Larger files are not sent to a phone: the phone would have to hold them in its memory.
inline constexpr std::uint64_t kMaxSharedFileBytes = 512ull * 1024 * 1024;
inline constexpr std::string_view kSharedFileTooLarge =
    "share_file: file too large (limit 536870912 bytes)";

// Never fails the task: a failure becomes the artifact note. The waits of a delivery to a phone
// (offer, room, acceptance, chunks, completion) are raced against `cancel`: a cancelled delivery
// ends with "aborted: cancelled by user", and a phone that was offered the file gets a
// "file.complete" with "ok" false when its session is still open.
[[nodiscard]] asio::awaitable<std::expected<Artifact, std::string>> deliver_artifact(
    TaskContext context, std::optional<std::string> origin, std::string task_id,
    desktop_io::OutcomeFile file, async::CancelToken cancel);

// " [artifact: {name}]" or " [artifact failed: {error}]".
[[nodiscard]] std::string artifact_note(const std::expected<Artifact, std::string>& delivered);

// Creates `dir` with its parents, then writes `bytes` to `dir`/`name`, replacing a file of that
// name. Errors are the system's texts. Blocks.
[[nodiscard]] std::expected<std::filesystem::path, std::string> save_bytes_in_dir(
    const std::filesystem::path& dir, std::string_view name, std::span<const std::uint8_t> bytes);

}  // namespace yelt::brain

#pragma once
// The file actions of the desktop executor: listing a folder, finding files by name, reading and
// writing a text, and handing a file to the user. Paths are used as the action gives them; a
// symbolic link is never entered as a folder.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "desktop_io/action_outcome.hpp"

namespace yelt::desktop_io {

inline constexpr std::size_t kListDirMaxEntries = 200;
inline constexpr std::uint32_t kSearchDefaultResults = 20;
inline constexpr std::uint32_t kSearchMaxResults = 50;
inline constexpr std::uint32_t kSearchMaxDepth = 8;
inline constexpr std::uint64_t kSearchMaxVisited = 25'000;
inline constexpr std::uint64_t kReadDefaultBytes = 200'000;
inline constexpr std::uint64_t kReadMaxBytes = 1'000'000;
inline constexpr std::size_t kBinaryProbeBytes = 4'096;
inline constexpr std::string_view kBinaryNote =
    "binary file — no text extracted; use share_file to send it instead";

// Each blocks on the file system and fails with the action's failure text.
[[nodiscard]] std::expected<ActionOutcome, std::string> list_dir(std::string_view path);
[[nodiscard]] std::expected<ActionOutcome, std::string> search_files(
    std::string_view root, std::string_view query, std::optional<std::uint32_t> max_results);
[[nodiscard]] std::expected<ActionOutcome, std::string> read_file(
    std::string_view path, std::optional<std::uint64_t> max_bytes);
[[nodiscard]] std::expected<ActionOutcome, std::string> write_file(std::string_view path,
                                                                   std::string_view content,
                                                                   bool append);
[[nodiscard]] std::expected<ActionOutcome, std::string> share_file(std::string_view path);

// The media type offered for a file name, by its extension.
[[nodiscard]] std::string_view mime_for_name(std::string_view name);

}  // namespace yelt::desktop_io

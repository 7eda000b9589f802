#pragma once
// The task history: one JSON line per ended task in "history.jsonl", oldest first, capped at the
// newest 1,000 entries, listed newest first.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_record.hpp"

namespace yelt::store {

inline constexpr std::string_view kHistoryFileName = "history.jsonl";
inline constexpr std::size_t kHistoryMaxEntries = 1000;
inline constexpr std::string_view kHistoryTarget = "yelt_desktop::history";
inline constexpr std::string_view kThisDesktop = "This desktop";

struct HistoryEntry {
    std::string id;
    std::int64_t at = 0;
    std::int64_t ended = 0;
    std::string instruction;
    std::string target;  // "desktop" or "phone"
    std::optional<std::string> target_device;
    std::optional<std::string> target_device_id;
    std::string origin;
    std::optional<std::string> origin_id;
    std::string status;  // "done", "cancelled" or "failed"
    std::string summary;
    std::uint32_t steps = 0;
    std::vector<std::string> artifacts;
    friend bool operator==(const HistoryEntry&, const HistoryEntry&) = default;
};

[[nodiscard]] const json::RecordSchema<HistoryEntry>& history_entry_schema();
// One compact JSON object, every key in order, absent values as null.
[[nodiscard]] std::string history_entry_to_json(const HistoryEntry& entry);

// Thread-safe: appends, listings and clearings are serialised by the log's lock. Every operation
// blocks on the file: call it on the blocking pool.
class HistoryLog {
  public:
    explicit HistoryLog(std::filesystem::path path) : path_(std::move(path)) {}
    HistoryLog(const HistoryLog&) = delete;
    HistoryLog& operator=(const HistoryLog&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

  private:
    friend void append_history(HistoryLog& history, const HistoryEntry& entry);
    friend std::vector<HistoryEntry> list_history(HistoryLog& history, std::size_t limit);
    friend std::expected<void, std::string> clear_history_file(HistoryLog& history);

    std::filesystem::path path_;
    std::mutex mutex_;
};

// Where a trim writes its copy: the history path with ".tmp" added.
[[nodiscard]] std::filesystem::path history_tmp_path(const std::filesystem::path& path);
// The file's lines without line ends; blank lines and lines that are not UTF-8 are left out. A
// read error keeps the lines before it; `complete` (when given) then tells false.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> read_lines(
    const std::filesystem::path& path, bool* complete = nullptr);
// read_lines on an open stream.
[[nodiscard]] std::vector<std::string> read_lines_from(std::FILE* file, bool* complete = nullptr);
// The next readable entry walking backwards from `*position` (a count of lines not yet visited);
// nullopt when the lines are exhausted.
[[nodiscard]] std::optional<HistoryEntry> next_history_entry(const std::vector<std::string>& lines,
                                                             std::size_t* position);

// Appends and trims to the newest 1,000 entries; a failure is only logged.
void append_history(HistoryLog& history, const HistoryEntry& entry);
// At most `limit` entries, newest first; unreadable lines are skipped. Never fails.
[[nodiscard]] std::vector<HistoryEntry> list_history(HistoryLog& history, std::size_t limit);
// Deletes the file; a missing file is success.
[[nodiscard]] std::expected<void, std::string> clear_history_file(HistoryLog& history);

}  // namespace yelt::store

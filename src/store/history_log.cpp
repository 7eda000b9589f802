/*
 * Keeps the task history as one JSON object per line in a file, oldest first, capped at
 * kHistoryMaxEntries lines. An append writes the line in append mode and truncates the file back
 * to its old size if the write fails. It then rereads the file and, when the file is over the cap,
 * atomically rewrites it with only the newest lines. Reading splits on line feeds, drops blank
 * lines and lines that are not valid UTF-8, and walks from the end, skipping lines the record
 * schema rejects. Each public operation holds the log's mutex, so appends, listings and clearing
 * do not interleave.
 */
#include "store/history_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "common/atomic_file.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace yelt::store {
namespace {

// Turns an errno value into the system's message text.
std::string os_error(int code) {
    return std::error_code(code, std::system_category()).message();
}

// Lets a unique_ptr own a FILE* and close it when it goes out of scope.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

File open_file(const std::filesystem::path& path, int flags, const char* mode) {
    // O_CLOEXEC keeps the descriptor out of child processes, and 0600 applies only when the file
    // is created.
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    std::FILE* f = ::fdopen(fd, mode);
    // fdopen does not take the descriptor when it fails, so the descriptor is closed here.
    if (!f) ::close(fd);
    return File(f);
}

// Whether the file is non-empty and does not end with a line feed (an earlier write was cut).
bool ends_without_newline(std::FILE* f) {
    if (std::fseek(f, 0, SEEK_END) != 0) return false;
    long size = std::ftell(f);
    // Zero means an empty file and a negative value means ftell failed; neither counts as a cut
    // line.
    if (size <= 0) return false;
    int fd = ::fileno(f);
    char last = '\n';
    // pread reads the last byte at an explicit offset without moving the stream; a failed read
    // answers false.
    return ::pread(fd, &last, 1, size - 1) == 1 && last != '\n';
}

std::expected<void, std::string> append_and_trim(const std::filesystem::path& path,
                                                 const HistoryEntry& entry) {
    std::string line = history_entry_to_json(entry);
    line += '\n';
    {
        // With O_APPEND, every write lands at the end of the file, whatever the stream position.
        File f = open_file(path, O_RDWR | O_CREAT | O_APPEND, "a+");
        if (!f) return std::unexpected(fmt::format("open history: {}", os_error(errno)));
        // The end offset before this append is where take_back truncates to; when it is -1, the
        // file is not truncated.
        const off_t before = ::lseek(::fileno(f.get()), 0, SEEK_END);
        // If the file ends in "...}" without a line feed, the write becomes "\n{...}\n", so the
        // new entry starts on its own line.
        if (ends_without_newline(f.get())) line.insert(line.begin(), '\n');
        // A write that fails part-way (a full disk) is taken back whole: a cut line would be read
        // as a broken entry, and the next append would be glued to it.
        auto take_back = [&](File& open, int code) {
            if (open) (void)std::fclose(open.release());  // what it still buffers is cut below
            // Truncating by path drops whatever part of the new line did reach the file.
            if (before >= 0) (void)::truncate(path.c_str(), before);
            return std::unexpected(fmt::format("write history: {}", os_error(code)));
        };
        if (std::fwrite(line.data(), 1, line.size(), f.get()) != line.size() ||
            std::fflush(f.get()) != 0)
            return take_back(f, errno);
        File closing = std::move(f);
        // The pointer is released before fclose because fclose frees the stream even when it
        // fails; closing is then null, so take_back does not close it again.
        if (std::fclose(closing.release()) != 0) return take_back(closing, errno);
    }

    // Lines missing after a read error would be the newest: trimming then would drop them.
    bool complete = false;
    // Reading the file back also drops blank and invalid lines from the rewrite, so they do not
    // count toward the cap.
    auto lines = read_lines(path, &complete);
    if (!lines || !complete || lines->size() <= kHistoryMaxEntries) return {};

    std::string content;
    // Keeps only the last kHistoryMaxEntries lines: for example, with 5 lines and a cap of 3,
    // indices 2 to 4 are kept.
    for (std::size_t i = lines->size() - kHistoryMaxEntries; i < lines->size(); ++i) {
        content += (*lines)[i];
        content += '\n';
    }
    auto replaced = files::replace_file_atomically(path, content);
    if (replaced) return {};
    const int code = replaced.error().code;
    // A failure in the Write step falls through to the "write history" text below the switch.
    switch (replaced.error().step) {
        case files::ReplaceError::Step::Create:
            return std::unexpected(fmt::format("temp history: {}", os_error(code)));
        case files::ReplaceError::Step::Write:
            break;
        case files::ReplaceError::Step::Rename:
            return std::unexpected(fmt::format("replace history: {}", os_error(code)));
    }
    return std::unexpected(fmt::format("write history: {}", os_error(code)));
}

}  // namespace

const json::RecordSchema<HistoryEntry>& history_entry_schema() {
    using json::field;
    // The static schema is built once, on the first call, and its field order is the order of keys
    // in each written line.
    static const json::RecordSchema<HistoryEntry> schema{
        "struct HistoryEntry",
        {
            field("id", &HistoryEntry::id),
            field("at", &HistoryEntry::at),
            field("ended", &HistoryEntry::ended),
            field("instruction", &HistoryEntry::instruction),
            field("target", &HistoryEntry::target),
            field("target_device", &HistoryEntry::target_device),
            field("target_device_id", &HistoryEntry::target_device_id),
            field("origin", &HistoryEntry::origin),
            field("origin_id", &HistoryEntry::origin_id),
            field("status", &HistoryEntry::status),
            field("summary", &HistoryEntry::summary),
            field("steps", &HistoryEntry::steps),
            field("artifacts", &HistoryEntry::artifacts),
        }};
    return schema;
}

std::string history_entry_to_json(const HistoryEntry& entry) {
    return history_entry_schema().to_string(entry);
}

std::filesystem::path history_tmp_path(const std::filesystem::path& path) {
    return files::temporary_path(path);
}

std::expected<std::vector<std::string>, std::string> read_lines(const std::filesystem::path& path,
                                                                bool* complete) {
    // Only the error's text is returned; the path is not part of it.
    File f = open_file(path, O_RDONLY, "r");
    if (!f) return std::unexpected(os_error(errno));
    return read_lines_from(f.get(), complete);
}

std::vector<std::string> read_lines_from(std::FILE* file, bool* complete) {
    std::vector<std::string> lines;
    std::string pending;
    auto finish_line = [&] {
        std::string_view line = pending;
        // One trailing carriage return is stripped, so lines written with CRLF endings read the
        // same.
        if (line.ends_with('\r')) line.remove_suffix(1);
        // A damaged line is skipped like any unreadable one, so it never hides newer entries.
        if (!text::trim(line).empty() && text::is_valid_utf8(line)) lines.emplace_back(line);
        pending.clear();
    };
    char buffer[8192];
    for (;;) {
        std::size_t n = std::fread(buffer, 1, sizeof buffer, file);
        for (std::size_t i = 0; i < n; ++i) {
            if (buffer[i] == '\n') {
                finish_line();
            } else {
                pending += buffer[i];
            }
        }
        // A short read means end of file or an error; ferror below tells which.
        if (n < sizeof buffer) break;
    }
    // A read error keeps the lines before it.
    const bool failed = std::ferror(file) != 0;
    // A last line without a line feed is kept only when reading did not fail.
    if (!pending.empty() && !failed) finish_line();
    if (complete) *complete = !failed;
    return lines;
}

std::optional<HistoryEntry> next_history_entry(const std::vector<std::string>& lines,
                                               std::size_t* position) {
    // Walks backward from the position and skips lines the schema rejects. The position is left on
    // the returned line, so the next call continues with older entries; at 0 it is exhausted.
    while (*position > 0) {
        --*position;
        auto entry = history_entry_schema().from_text(lines[*position]);
        if (entry) return std::move(*entry);
    }
    return std::nullopt;
}

void append_history(HistoryLog& history, const HistoryEntry& entry) {
    std::expected<void, std::string> result;
    {
        std::lock_guard lock(history.mutex_);
        // The append and the trim run under one lock, so no listing sees the file between them.
        result = append_and_trim(history.path_, entry);
    }
    // Failures are only logged; the caller never learns of them.
    if (!result)
        log::warn(kHistoryTarget, "could not write task history",
                  {log::text("error", result.error())});
}

std::vector<HistoryEntry> list_history(HistoryLog& history, std::size_t limit) {
    std::vector<HistoryEntry> entries;
    std::lock_guard lock(history.mutex_);
    // A limit of 0 returns before the file is read.
    if (limit == 0) return entries;
    auto lines = read_lines(history.path_);
    // A file that cannot be opened, including one that does not exist, lists as no entries.
    if (!lines) return entries;
    std::size_t position = lines->size();
    // Entries come newest first, at most limit of them.
    while (entries.size() < limit) {
        auto entry = next_history_entry(*lines, &position);
        if (!entry) break;
        entries.push_back(std::move(*entry));
    }
    return entries;
}

std::expected<void, std::string> clear_history_file(HistoryLog& history) {
    std::lock_guard lock(history.mutex_);
    // A missing file already counts as cleared.
    if (::unlink(history.path_.c_str()) != 0 && errno != ENOENT)
        return std::unexpected(fmt::format("clear history: {}", os_error(errno)));
    return {};
}

}  // namespace yelt::store

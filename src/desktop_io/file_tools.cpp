/*
 * Implements the file actions on POSIX calls. list_dir and search_files walk folders through
 * for_each_entry, which reads each entry's metadata without following links, so a link to a folder
 * is never descended. read_file, write_file and share_file stat the path first and refuse anything
 * but a regular file. read_file and write_file open with O_NONBLOCK and check the opened
 * descriptor again, so a path that changes kind in between is still caught. Each action answers
 * with an ActionOutcome whose JSON reports the result, with file names passed through
 * to_valid_utf8. share_file also passes an OnDiskFile describing the file to hand over.
 */
#include "desktop_io/file_tools.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "common/text.hpp"
#include "common/utf8.hpp"

namespace yelt::desktop_io {
namespace {

// strerror's text is copied into a std::string at once, because the buffer strerror returns may be
// reused by a later call.
std::string os_error(int error) {
    return std::strerror(error);
}

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// Owns one descriptor and closes it on every return path. A negative value means the open failed,
// and nothing is closed. Copying is deleted, so one descriptor is never closed twice.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    [[nodiscard]] int get() const { return fd_; }

  private:
    int fd_;
};

// Uses stat, which follows links, so a root given as a link to a folder is accepted, unlike
// entries met inside a walk.
bool is_directory(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// One entry of an open folder, its metadata read without following a link.
struct Entry {
    std::string name;  // raw bytes
    struct stat st;
};

// Calls `visit` for each readable entry of the folder until it returns false; false when the
// folder cannot be opened.
template <typename Visit>
bool for_each_entry(const std::string& path, std::string* error, Visit&& visit) {
    DirHandle dir(opendir(path.c_str()));
    if (!dir) {
        if (error != nullptr) *error = os_error(errno);
        return false;
    }
    // Entries are statted relative to the open folder's descriptor, so the bare entry name is
    // enough and no full path is built.
    const int fd = dirfd(dir.get());
    while (dirent* d = readdir(dir.get())) {
        if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
        Entry entry{d->d_name, {}};
        // An entry whose metadata cannot be read, for example because it was removed after
        // readdir, is skipped and never reaches visit, so no caller counts it.
        if (fstatat(fd, d->d_name, &entry.st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!visit(entry)) break;
    }
    // Returns true once the folder has opened, even if readdir stopped on an error or visit asked
    // to stop.
    return true;
}

std::string join(const std::string& folder, const std::string& name) {
    return (std::filesystem::path(folder) / name).string();
}

// Splits on Unicode white space as ICU classifies it. Bytes of an ill-formed sequence are never
// white space and are kept in the current part as they are. Runs of white space give no empty
// parts, so "  ab  cd " yields "ab" and "cd".
std::vector<std::string> split_white_space(std::string_view s) {
    std::vector<std::string> parts;
    std::string current;
    for (auto it = utf8::Chars(s).begin(), end = utf8::Chars(s).end(); it != end; ++it) {
        if (it->valid && u_isUWhiteSpace(static_cast<UChar32>(it->code_point))) {
            if (!current.empty()) parts.push_back(std::exchange(current, {}));
        } else {
            current.append(s.substr(it.offset(), it->length));
        }
    }
    if (!current.empty()) parts.push_back(std::move(current));
    return parts;
}

std::u32string code_points(std::string_view s) {
    std::u32string out;
    for (const utf8::Decoded& c : utf8::Chars(s))
        out.push_back(c.code_point);  // U+FFFD for an ill-formed sequence
    return out;
}

// Greedy in-order match with gaps allowed. For term "rpt" and name "report.txt", r, p and t match
// at positions 0, 2 and 5, so the result is true. An empty term always matches.
bool is_subsequence(const std::u32string& term, const std::u32string& name) {
    std::size_t at = 0;
    for (char32_t c : name) {
        if (at < term.size() && term[at] == c) ++at;
    }
    return at == term.size();
}

// Only A–Z are folded, byte by byte, so the result does not depend on the locale and non-ASCII
// bytes are compared exactly.
bool equals_ascii_nocase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto low = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
               return low(x) == low(y);
           });
}

// Folders (and files) that a name search never looks into: hidden ones and the usual bulky trees.
bool skipped_by_search(std::string_view name) {
    // Comparisons ignore ASCII case, so "Windows" and "$RECYCLE.BIN" are skipped too.
    if (!name.empty() && name.front() == '.') return true;
    static constexpr std::array<std::string_view, 5> kSkipped = {
        "node_modules", "target", "appdata", "$recycle.bin", "windows"};
    return std::any_of(kSkipped.begin(), kSkipped.end(),
                       [&](std::string_view s) { return equals_ascii_nocase(name, s); });
}

// Modification times before the epoch become JSON null rather than a wrapped unsigned number. The
// nanoseconds are dropped.
json::Value modified_seconds(const struct stat& st) {
    if (st.st_mtim.tv_sec < 0) return nullptr;
    return static_cast<std::uint64_t>(st.st_mtim.tv_sec);
}

// What a special file is, for the error that refuses it; empty for a regular file or a folder.
std::string_view special_kind(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    return {};
}

// The metadata of `path` following links; the error text on failure.
std::expected<struct stat, std::string> stat_path(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return std::unexpected(os_error(errno));
    return st;
}

}  // namespace

// Counts every readable entry but describes only the first kListDirMaxEntries (200), in readdir's
// order, which is unsorted. A folder of 250 entries therefore gives total 250, 200 entries and
// truncated true. Folders get a null size. A symbolic link is not a folder here, so it reports the
// link's own size.
std::expected<ActionOutcome, std::string> list_dir(std::string_view path_text) {
    const std::string path(path_text);
    // A path that is not a folder gets its own message. A folder that exists but cannot be opened
    // is reported with the OS text.
    if (!is_directory(path)) return std::unexpected(fmt::format("'{}' is not a directory", path));
    std::uint64_t total = 0;
    json::Array entries;
    std::string error;
    const bool opened = for_each_entry(path, &error, [&](const Entry& entry) {
        ++total;
        if (entries.size() < kListDirMaxEntries) {
            const bool dir = S_ISDIR(entry.st.st_mode);
            // Members are placed one by one: g++ 12 takes the copies out of an initializer list
            // for reads of a variant before it is set.
            json::Object item;
            // Raw names may not be valid UTF-8, so they are converted before they enter JSON.
            item.emplace("name", text::to_valid_utf8(entry.name));
            item.emplace("dir", dir);
            item.emplace("size", dir ? json::Value(nullptr)
                                     : json::Value(static_cast<std::uint64_t>(entry.st.st_size)));
            entries.emplace_back(std::move(item));
        }
        return true;
    });
    if (!opened) return std::unexpected(fmt::format("list_dir failed: {}", error));
    const bool truncated = total > entries.size();
    return ActionOutcome{json::Object{{"path", path},
                                      {"total", total},
                                      {"truncated", truncated},
                                      {"entries", std::move(entries)}},
                         std::nullopt};
}

// Walks breadth-first from root, queuing each folder with its depth, so shallower matches are
// found before deeper ones. The walk ends at limit matches, at kSearchMaxVisited entries, or when
// the queue is empty. A file matches when every lowered query term is a subsequence of its lowered
// name. Folders are never matches themselves.
std::expected<ActionOutcome, std::string> search_files(std::string_view root_text,
                                                       std::string_view query,
                                                       std::optional<std::uint32_t> max_results) {
    const std::string root(root_text);
    if (!is_directory(root)) {
        return std::unexpected(fmt::format("search root '{}' is not a directory", root));
    }
    // max_results defaults to 20 and is clamped into 1..50, so 0 yields 1 and 500 yields 50.
    const std::size_t limit = std::clamp<std::uint32_t>(max_results.value_or(kSearchDefaultResults),
                                                        1, kSearchMaxResults);
    std::vector<std::u32string> terms;
    for (const auto& term : split_white_space(text::to_lower(query))) {
        terms.push_back(code_points(term));
    }
    // The query is lowered before it is split. A query of only white space leaves no terms and is
    // refused.
    if (terms.empty()) return std::unexpected("search_files query is empty");

    std::deque<std::pair<std::string, std::uint32_t>> queue{{root, 0}};
    std::uint64_t visited = 0;
    json::Array matches;
    bool stopped = false;
    while (!queue.empty() && !stopped) {
        // Checked before each folder is opened, because the inner check runs only when an entry is
        // read.
        if (visited >= kSearchMaxVisited || matches.size() >= limit) break;
        auto [folder, level] = std::move(queue.front());
        queue.pop_front();
        (void)for_each_entry(folder, nullptr, [&](const Entry& entry) {
            // Every readable entry is counted, including hidden, skipped and folder entries. The
            // entry that brings visited up to the cap is counted but not examined.
            ++visited;
            if (visited >= kSearchMaxVisited || matches.size() >= limit) {
                stopped = true;
                return false;
            }
            if (skipped_by_search(entry.name)) return true;
            if (S_ISDIR(entry.st.st_mode)) {
                // Root is level 0 and folders are queued only up to level 8. Files inside a
                // level-8 folder are still examined, but its subfolders are not opened.
                if (level + 1 <= kSearchMaxDepth)
                    queue.emplace_back(join(folder, entry.name), level + 1);
                return true;
            }
            const std::string name = text::to_valid_utf8(entry.name);
            // Name and terms go through the same to_lower, so case never decides a match.
            const std::u32string lowered = code_points(text::to_lower(name));
            const bool match = std::all_of(terms.begin(), terms.end(), [&](const auto& term) {
                return is_subsequence(term, lowered);  // a substring is a subsequence too
            });
            if (match) {
                json::Object item;  // member by member, as in list_dir
                item.emplace("path", text::to_valid_utf8(join(folder, entry.name)));
                item.emplace("name", name);
                item.emplace("size", static_cast<std::uint64_t>(entry.st.st_size));
                item.emplace("modified", modified_seconds(entry.st));
                matches.emplace_back(std::move(item));
            }
            return true;
        });
    }
    // bounded is true whenever the visit cap was reached, meaning unexamined entries may remain.
    // Stopping at the result limit leaves it false.
    return ActionOutcome{json::Object{{"root", root},
                                      {"query", std::string(query)},
                                      {"matches", std::move(matches)},
                                      {"visited", visited},
                                      {"bounded", visited >= kSearchMaxVisited}},
                         std::nullopt};
}

// Reads at most cap bytes from the start of a regular file. cap defaults to 200000 and is clamped
// to 1..1000000. A NUL byte among the first bytes read marks the file as binary and no text is
// returned. Otherwise text holds the bytes made into valid UTF-8, and truncated compares the stat
// size with the bytes read: a 300000-byte file under the default cap gives 200000 bytes and
// truncated true.
std::expected<ActionOutcome, std::string> read_file(std::string_view path_text,
                                                    std::optional<std::uint64_t> max_bytes) {
    const std::string path(path_text);
    auto failure = [&](int error) {
        return std::unexpected(fmt::format("read_file '{}': {}", path, os_error(error)));
    };
    auto st = stat_path(path);
    // stat follows links, so a link to a regular file is read.
    if (!st) return std::unexpected(fmt::format("read_file '{}': {}", path, st.error()));
    if (!S_ISREG(st->st_mode)) return std::unexpected(fmt::format("'{}' is not a file", path));
    const auto size = static_cast<std::uint64_t>(st->st_size);
    const std::uint64_t cap =
        std::clamp<std::uint64_t>(max_bytes.value_or(kReadDefaultBytes), 1, kReadMaxBytes);
    // Non-blocking open, and the opened file checked again: should the path have become a pipe
    // or a device meanwhile, neither the open nor the read hangs.
    Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) return failure(errno);
    struct stat opened {};
    if (fstat(fd.get(), &opened) != 0) return failure(errno);
    if (!S_ISREG(opened.st_mode)) return std::unexpected(fmt::format("'{}' is not a file", path));
    // The buffer is sized to cap up front. The loop repeats because read may return fewer bytes
    // than asked. EINTR retries, and 0 marks the end of the file.
    std::string bytes(cap, '\0');
    std::size_t got = 0;
    while (got < cap) {
        const ssize_t n = read(fd.get(), bytes.data() + got, cap - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failure(errno);
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    // probe is bounded by got, so a file shorter than 4096 bytes is checked whole, and an empty
    // file counts as text.
    const std::size_t probe = std::min(got, kBinaryProbeBytes);
    if (std::memchr(bytes.data(), 0, probe) != nullptr) {
        return ActionOutcome{
            json::Object{{"path", path}, {"size", size}, {"binary", true}, {"note", kBinaryNote}},
            std::nullopt};
    }
    return ActionOutcome{json::Object{{"path", path},
                                      {"size", size},
                                      {"binary", false},
                                      {"truncated", size > got},
                                      {"text", text::to_valid_utf8(bytes)}},
                         std::nullopt};
}

// Creates the file with mode 0666, narrowed by the process umask, if it is absent, then truncates
// it or appends to it. A path that does not exist yet fails the first stat, skips that check, and
// is judged on what open produced.
std::expected<ActionOutcome, std::string> write_file(std::string_view path_text,
                                                     std::string_view content, bool append) {
    const std::string path(path_text);
    auto failure = [](int error) {
        return std::unexpected(fmt::format("write_file failed: {}", os_error(error)));
    };
    // Text goes into regular files only: writing to a FIFO without a reader would block for ever,
    // and a device or a socket is no place for it. Checked before opening (opening some devices
    // has effects of its own) and again on what was opened.
    auto refuse = [&](mode_t mode) -> std::optional<std::string> {
        const std::string_view kind = special_kind(mode);
        if (kind.empty()) return std::nullopt;
        return fmt::format("write_file failed: '{}' is {}, not a regular file", path, kind);
    };
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) {
        if (auto refused = refuse(st.st_mode)) return std::unexpected(std::move(*refused));
    }
    const int flags =
        O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (append ? O_APPEND : O_TRUNC);
    Fd fd(open(path.c_str(), flags, 0666));
    // errno is saved before the second stat, which could overwrite it. A non-blocking write-only
    // open of a FIFO with no reader fails, and this stat turns that failure into the clearer
    // refusal.
    if (fd.get() < 0) {
        const int error = errno;
        // A FIFO without a reader that took the path's place since the check.
        if (stat(path.c_str(), &st) == 0) {
            if (auto refused = refuse(st.st_mode)) return std::unexpected(std::move(*refused));
        }
        return failure(error);
    }
    if (fstat(fd.get(), &st) != 0) return failure(errno);
    if (auto refused = refuse(st.st_mode)) return std::unexpected(std::move(*refused));
    std::size_t done = 0;
    // Loops because write may accept only part of the content. Empty content writes nothing, but
    // the open has still created or truncated the file.
    while (done < content.size()) {
        const ssize_t n = write(fd.get(), content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failure(errno);
        done += static_cast<std::size_t>(n);
    }
    return ActionOutcome{};
}

// Does not open the file. It only checks that the path names a regular file, then passes the path,
// display name, media type and size onward in an OnDiskFile.
std::expected<ActionOutcome, std::string> share_file(std::string_view path_text) {
    const std::string path(path_text);
    auto st = stat_path(path);
    if (!st) return std::unexpected(fmt::format("share_file '{}': {}", path, st.error()));
    if (!S_ISREG(st->st_mode)) return std::unexpected(fmt::format("'{}' is not a file", path));
    std::string name = text::to_valid_utf8(std::filesystem::path(path).filename().string());
    // Falls back to "file" when the path gives no usable last component.
    if (name.empty() || name == "." || name == "..") name = "file";
    const auto size = static_cast<std::uint64_t>(st->st_size);
    std::string mime(mime_for_name(name));
    return ActionOutcome{json::Object{{"path", path}, {"name", name}, {"size", size}},
                         OnDiskFile{path, name, std::move(mime), size}};
}

// Uses the text after the last dot, lowered, so "Report.PDF" gives application/pdf. A name with no
// dot is compared whole, so a file named "json" maps to application/json. Unknown extensions, and
// a trailing dot, give application/octet-stream.
std::string_view mime_for_name(std::string_view name) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 20> kTypes{{
        {"md", "text/plain"},
        {"txt", "text/plain"},
        {"log", "text/plain"},
        {"csv", "text/csv"},
        {"json", "application/json"},
        {"pdf", "application/pdf"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"zip", "application/zip"},
        {"doc", "application/msword"},
        {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"xls", "application/vnd.ms-excel"},
        {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {"ppt", "application/vnd.ms-powerpoint"},
        {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
        {"mp3", "audio/mpeg"},
        {"mp4", "video/mp4"},
    }};
    const auto dot = name.rfind('.');
    const std::string extension =
        text::to_lower(dot == std::string_view::npos ? name : name.substr(dot + 1));
    for (const auto& [ext, type] : kTypes) {
        if (ext == extension) return type;
    }
    return "application/octet-stream";
}

}  // namespace yelt::desktop_io

/*
 * Keeps one open descriptor on the current UTC day's log file, plus a pending string of lines. The
 * string is written out when it reaches 64 KiB, on flush, before a roll, on move-assignment and on
 * destruction. Both open and write go through open_day, which creates the folder chain and opens
 * the dated file for appending. write compares each line's time with the stored next midnight
 * before buffering it, so the day switch happens on the first line at or past that midnight.
 */
#include "common/rolling_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace yelt::log {
namespace {

// Large enough to batch a burst, small enough that lines reach the disk without delay.
constexpr std::size_t kFlushAt = 64 * 1024;

// Creates the folder and its missing parents, each private to the user.
void make_folders(const std::filesystem::path& folder) {
    std::filesystem::path prefix;
    for (const auto& part : folder) {
        prefix /= part;
        // Skips the root itself, which needs no mkdir: for "/var/log/yelt" the parts are "/",
        // "var", "log" and "yelt", so mkdir runs on /var, /var/log and then /var/log/yelt.
        if (prefix == prefix.root_path()) continue;
        ::mkdir(prefix.c_str(), 0700);  // an existing folder is fine; open reports the rest
    }
}

std::expected<int, std::string> open_day(const std::filesystem::path& folder,
                                         std::chrono::sys_days day) {
    make_folders(folder);
    auto path = folder / RollingFile::file_name(day);
    // O_APPEND puts every write at the current end of the file, O_CLOEXEC keeps the descriptor out
    // of child processes, and 0600 applies only when the file is created here.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    return fd;
}

}  // namespace

std::string RollingFile::file_name(std::chrono::sys_days day) {
    std::string name(kLogFilePrefix);
    name += '.';
    append_date(name, day);
    return name;
}

std::expected<RollingFile, std::string> RollingFile::open(std::filesystem::path folder,
                                                          LogTime now) {
    // Flooring to days gives the UTC date: 2025-01-31T23:59 floors to 2025-01-31, so
    // next_midnight_ becomes 2025-02-01T00:00.
    auto day = std::chrono::floor<std::chrono::days>(now);
    auto fd = open_day(folder, day);
    if (!fd) return std::unexpected(std::move(fd).error());
    return RollingFile(std::move(folder), *fd, day);
}

RollingFile::RollingFile(std::filesystem::path folder, int fd, std::chrono::sys_days day)
    : folder_(std::move(folder)), fd_(fd), next_midnight_(day + std::chrono::days(1)) {}

RollingFile::RollingFile(RollingFile&& other) noexcept
    : folder_(std::move(other.folder_)),
      fd_(std::exchange(other.fd_, -1)),
      next_midnight_(other.next_midnight_),
      pending_(std::move(other.pending_)) {}

RollingFile& RollingFile::operator=(RollingFile&& other) noexcept {
    if (this != &other) {
        flush();
        if (fd_ >= 0) ::close(fd_);
        folder_ = std::move(other.folder_);
        fd_ = std::exchange(other.fd_, -1);
        next_midnight_ = other.next_midnight_;
        pending_ = std::move(other.pending_);
    }
    return *this;
}

RollingFile::~RollingFile() {
    flush();
    if (fd_ >= 0) ::close(fd_);
}

void RollingFile::write(std::string_view line, LogTime now) {
    if (now >= next_midnight_) {
        auto day = std::chrono::floor<std::chrono::days>(now);
        auto fd = open_day(folder_, day);
        if (fd) {
            // The buffered lines belong to the old day, so they go to the old descriptor before it
            // is closed and swapped.
            flush();
            ::close(fd_);
            fd_ = *fd;
            next_midnight_ = day + std::chrono::days(1);
        }
    }
    pending_ += line;
    if (pending_.size() >= kFlushAt) flush();
}

void RollingFile::flush() {
    std::size_t done = 0;
    while (fd_ >= 0 && done < pending_.size()) {
        auto n = ::write(fd_, pending_.data() + done, pending_.size() - done);
        // A write interrupted by a signal is retried; a short write advances done and loops for
        // the rest.
        if (n < 0 && errno == EINTR) continue;
        // Any other error, or zero bytes written, ends the loop, and the clear below then discards
        // the unwritten rest.
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    pending_.clear();
}

}  // namespace yelt::log

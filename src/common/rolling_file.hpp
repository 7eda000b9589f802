#pragma once
// The daily log file "yelt.log.YYYY-MM-DD" (UTC date) in the logs folder: opened for appending,
// created 0600 when absent (the folder 0700 when gone), and rolled at the next UTC midnight.

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/log_line.hpp"

namespace yelt::log {

inline constexpr std::string_view kLogFilePrefix = "yelt.log";

class RollingFile {
  public:
    // Opens the file of `now`'s UTC date; the error is the operating system's text.
    [[nodiscard]] static std::expected<RollingFile, std::string> open(std::filesystem::path folder,
                                                                      LogTime now);

    RollingFile(RollingFile&& other) noexcept;
    RollingFile& operator=(RollingFile&& other) noexcept;
    RollingFile(const RollingFile&) = delete;
    RollingFile& operator=(const RollingFile&) = delete;
    ~RollingFile();

    // Buffers one line for the file of `now`'s day, first rolling when `now` has reached the next
    // UTC midnight. When the new day's file cannot be opened the line goes to the old file and the
    // roll is tried again on the next line.
    void write(std::string_view line, LogTime now);

    // Writes the buffered lines to the file; write errors drop them.
    void flush();

    // "yelt.log.2025-01-31".
    [[nodiscard]] static std::string file_name(std::chrono::sys_days day);

  private:
    RollingFile(std::filesystem::path folder, int fd, std::chrono::sys_days day);

    std::filesystem::path folder_;
    int fd_ = -1;
    std::chrono::sys_days next_midnight_;
    std::string pending_;
};

}  // namespace yelt::log

#pragma once
// Starts the process-wide logging pipeline: the filter from YELT_LOG, the line format, the lossy
// queue and the writer thread appending to the daily UTC-dated file in the logs folder.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "common/log_line.hpp"
#include "common/log_queue.hpp"

namespace yelt::log {

// The fatal texts of a failed start.
inline constexpr std::string_view kRollingFileFailed = "initializing rolling file appender failed";
inline constexpr std::string_view kWriterThreadFailed = "failed to spawn the log writer thread";

// How long releasing the guard waits for room for its stop request, then for the writer to finish.
inline constexpr std::chrono::milliseconds kStopRequestWait{100};
inline constexpr std::chrono::milliseconds kWriterFinishWait{1000};

// Test seams; the defaults are what the program uses.
struct LogHooks {
    LogClock clock;  // empty: the real-time clock
    // Run by the writer thread each time lines are waiting, before it takes them: a test blocks
    // here to hold the writer up.
    std::function<void()> before_take;
};

// Owning the guard keeps the writer thread running. Releasing it (destruction or `release`)
// queues a stop request, waiting at most 100 ms for room, then waits at most 1 s for the writer
// to write everything queued before it. The program keeps it for the life of the process.
class LogGuard {
  public:
    // Opens today's file and starts the writer thread, without installing anything.
    [[nodiscard]] static std::expected<LogGuard, std::string> start(
        const std::filesystem::path& logs_folder, LogHooks hooks = {});

    LogGuard(LogGuard&& other) noexcept = default;
    LogGuard& operator=(LogGuard&& other) noexcept;
    LogGuard(const LogGuard&) = delete;
    LogGuard& operator=(const LogGuard&) = delete;
    ~LogGuard();

    void release();

    // Where emitters put finished lines.
    [[nodiscard]] const std::shared_ptr<LogQueue>& queue() const;

    struct Writer;  // shared by the guard and the writer thread

  private:
    LogGuard(std::shared_ptr<Writer> writer, std::thread thread);

    std::shared_ptr<Writer> writer_;
    std::thread thread_;
};

// Starts the writer on the logs folder and installs the process-wide pipeline with the filter from
// YELT_LOG. A second start in the same process is dropped silently (its guard is still returned).
[[nodiscard]] std::expected<LogGuard, std::string> start_logging(
    const std::filesystem::path& logs_folder, LogHooks hooks = {});

}  // namespace yelt::log

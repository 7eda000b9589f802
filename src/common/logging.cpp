/*
 * Runs the log writer thread and connects it to the facade. start_logging opens the rolling file,
 * starts run_writer on its own thread through LogGuard::start, and then installs a Pipeline that
 * shares the writer's queue. The writer loops: it waits for lines, takes the batch, writes each
 * line with the clock's time and flushes, until it meets the stop message. Destroying or
 * move-assigning a LogGuard sends that stop and waits a bounded time, then joins or detaches the
 * thread.
 */
#include "common/logging.hpp"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/core.h>

#include "common/log_filter.hpp"
#include "common/log_pipeline.hpp"
#include "common/rolling_file.hpp"

namespace yelt::log {

// Shared by the guard and the writer thread through shared_ptr. `finished`, read and written under
// `mutex`, is how release learns that the thread has ended.
struct LogGuard::Writer {
    std::shared_ptr<LogQueue> queue;
    LogClock clock;
    std::function<void()> before_take;
    std::mutex mutex;
    std::condition_variable finished_cv;
    bool finished = false;
};

namespace {

void run_writer(std::shared_ptr<LogGuard::Writer> writer, RollingFile file) {
    std::deque<LogQueue::Message> batch;
    for (;;) {
        writer->queue->wait_nonempty();
        // The hook runs once lines are waiting but before they are taken.
        if (writer->before_take) writer->before_take();
        writer->queue->take_all(batch);
        bool stop = false;
        for (const auto& message : batch) {
            // Lines queued after the stop in the same batch are not written.
            if (message.stop) {
                stop = true;
                break;
            }
            file.write(message.line, writer->clock());
        }
        batch.clear();
        // One flush per batch, not per line.
        file.flush();
        if (stop) break;
    }
    writer->queue->close();  // later lines are dropped, as with no writer at all
    {
        std::lock_guard lock(writer->mutex);
        writer->finished = true;
    }
    writer->finished_cv.notify_all();
}

}  // namespace

std::expected<LogGuard, std::string> LogGuard::start(const std::filesystem::path& logs_folder,
                                                     LogHooks hooks) {
    auto writer = std::make_shared<Writer>();
    writer->queue = std::make_shared<LogQueue>();
    // The same clock stamps the file's opening and each write.
    writer->clock = hooks.clock ? std::move(hooks.clock) : LogClock(system_log_time);
    writer->before_take = std::move(hooks.before_take);

    auto file = RollingFile::open(logs_folder, writer->clock());
    if (!file) return std::unexpected(std::string(kRollingFileFailed));
    try {
        std::thread thread(run_writer, writer, std::move(file).value());
        return LogGuard(std::move(writer), std::move(thread));
    } catch (const std::system_error&) {
        return std::unexpected(std::string(kWriterThreadFailed));
    }
}

LogGuard::LogGuard(std::shared_ptr<Writer> writer, std::thread thread)
    : writer_(std::move(writer)), thread_(std::move(thread)) {}

LogGuard& LogGuard::operator=(LogGuard&& other) noexcept {
    if (this != &other) {
        // This guard's own writer is stopped before it takes the other's. The moved-from
        // shared_ptr is null, so the other guard's release does nothing.
        release();
        writer_ = std::move(other.writer_);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

LogGuard::~LogGuard() {
    release();
}

const std::shared_ptr<LogQueue>& LogGuard::queue() const {
    return writer_->queue;
}

void LogGuard::release() {
    // writer_ is moved out below, so a second release, or one on a moved-from guard, returns here.
    if (!writer_) return;
    auto writer = std::move(writer_);
    auto sent = writer->queue->push_stop(kStopRequestWait);
    bool finished = false;
    if (sent) {
        std::unique_lock lock(writer->mutex);
        // wait_for with a predicate returns false on timeout, and the thread is then detached
        // below.
        finished =
            writer->finished_cv.wait_for(lock, kWriterFinishWait, [&] { return writer->finished; });
    } else {
        fmt::print(stdout, "Failed to send shutdown signal to logging worker. Error: {}\n",
                   sent.error());
        std::fflush(stdout);
    }
    // A writer that is still busy keeps its own share of the state and ends with the process.
    if (finished) {
        thread_.join();
    } else {
        thread_.detach();
    }
}

std::expected<LogGuard, std::string> start_logging(const std::filesystem::path& logs_folder,
                                                   LogHooks hooks) {
    // The clock is copied before hooks is moved into start, so the pipeline and the writer call
    // the same clock.
    LogClock clock = hooks.clock ? hooks.clock : LogClock(system_log_time);
    auto guard = LogGuard::start(logs_folder, std::move(hooks));
    if (!guard) return std::unexpected(std::move(guard).error());

    auto pipeline = std::make_unique<Pipeline>();
    pipeline->filter = LogFilter::from_env();
    pipeline->clock = std::move(clock);
    pipeline->queue = guard->queue();
    // When this fails, the returned guard's writer still runs but receives no lines from the
    // facade.
    install_pipeline(std::move(pipeline));  // a pipeline already installed stays; ours is dropped
    return guard;
}

}  // namespace yelt::log

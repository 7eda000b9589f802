#pragma once
// The bounded, lossy queue between the emitting threads and the log writer thread: a line that
// finds it full is dropped at once, so an emitter never waits for the disk.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>

namespace yelt::log {

inline constexpr std::size_t kLogQueueCapacity = 128'000;

class LogQueue {
  public:
    // A finished line, or the request to stop after the lines queued before it.
    struct Message {
        std::string line;
        bool stop = false;
    };

    explicit LogQueue(std::size_t capacity = kLogQueueCapacity) : capacity_(capacity) {}

    // Queues a copy of the line; false, without waiting, when the queue is full or closed.
    bool try_push(std::string_view line);

    // Queues the stop request, waiting at most `limit` for room. The error is a debug text:
    // "Timeout(..)" when no room came, "Disconnected(..)" when the writer has already stopped.
    [[nodiscard]] std::expected<void, std::string_view> push_stop(std::chrono::milliseconds limit);

    // Writer side: blocks until something is queued.
    void wait_nonempty();

    // Writer side: moves everything queued into `out` (which must be empty).
    void take_all(std::deque<Message>& out);

    // Writer side: drops what is queued and refuses every later line.
    void close();

    [[nodiscard]] std::size_t size() const;

  private:
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable filled_;
    std::condition_variable drained_;
    std::deque<Message> messages_;
    bool closed_ = false;
};

}  // namespace yelt::log

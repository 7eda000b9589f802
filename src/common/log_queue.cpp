/*
 * A deque of messages guarded by one mutex and two condition variables. Emitters push under the
 * lock and wake the writer through filled_. The writer takes the whole deque in one swap and then
 * signals drained_ to a stop request waiting for room. close marks the queue, so every later push
 * fails.
 */
#include "common/log_queue.hpp"

namespace yelt::log {

bool LogQueue::try_push(std::string_view line) {
    bool was_empty = false;
    {
        std::lock_guard lock(mutex_);
        // Capacity counts messages, not bytes.
        if (closed_ || messages_.size() >= capacity_) return false;
        was_empty = messages_.empty();
        messages_.push_back({std::string(line), false});
    }
    // The writer only ever waits for an empty queue to fill, so only that push has to wake it.
    if (was_empty) filled_.notify_one();
    return true;
}

std::expected<void, std::string_view> LogQueue::push_stop(std::chrono::milliseconds limit) {
    {
        std::unique_lock lock(mutex_);
        // Unlike lines, the stop request waits for room: take_all and close both signal drained_.
        if (!drained_.wait_for(lock, limit,
                               [&] { return closed_ || messages_.size() < capacity_; })) {
            return std::unexpected("Timeout(..)");
        }
        if (closed_) return std::unexpected("Disconnected(..)");
        messages_.push_back({{}, true});
    }
    filled_.notify_one();
    return {};
}

void LogQueue::wait_nonempty() {
    std::unique_lock lock(mutex_);
    filled_.wait(lock, [&] { return !messages_.empty(); });
}

void LogQueue::take_all(std::deque<Message>& out) {
    {
        std::lock_guard lock(mutex_);
        // The swap hands over the backlog in constant time and leaves messages_ holding whatever
        // out held, which is why out must be empty.
        out.swap(messages_);
    }
    drained_.notify_all();
}

void LogQueue::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        messages_.clear();
    }
    drained_.notify_all();
}

std::size_t LogQueue::size() const {
    std::lock_guard lock(mutex_);
    return messages_.size();
}

}  // namespace yelt::log

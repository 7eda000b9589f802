#pragma once
// The record of the task that holds the single-task slot, shared by the slot, the task runner and
// the agent loop: its id, its cancellation token, the slot for the user's answer to an open
// confirmation and whether the runner has finished it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/cancel_token.hpp"
#include "common/oneshot.hpp"

namespace yelt::brain {

// One question the task put to the user: its number among the task's questions (the first is 1),
// and where the yes (true) or no (false) goes.
struct ConfirmRequest {
    std::uint64_t number = 0;
    async::OneshotSender<bool> sender;
};

// Holds at most one open question; filled only by the agent loop while it waits, emptied by
// whoever answers. The lock is held only to store, take or drop.
class PendingConfirm {
  public:
    // Stores `sender` as the task's next question, dropping one still there (its waiter sees the
    // channel closed); the question's number.
    std::uint64_t store(async::OneshotSender<bool> sender);
    // Takes the question out, leaving the slot empty.
    [[nodiscard]] std::optional<ConfirmRequest> take();
    // Drops the question, if any.
    void clear();

  private:
    std::mutex mutex_;
    std::uint64_t asked_ = 0;
    std::optional<ConfirmRequest> request_;
};

struct RunningTask {
    explicit RunningTask(std::string task_id) : id(std::move(task_id)) {}

    const std::string id;
    async::CancelToken cancel;
    PendingConfirm pending_confirm;
    std::atomic<bool> finished{false};  // set once by the task runner when the loop has returned
};

// The single-task slot: empty after start-up, then the most recent task's record until the next
// start replaces it. The lock is held only over code that does not wait.
struct TaskSlot {
    std::mutex mutex;
    std::shared_ptr<RunningTask> task;
};

// Triggers the cancellation of the task in the slot unless it has finished; whether it did.
bool cancel_running_task(TaskSlot& slot);

// The cancellation token of the task `task_id` when it is the one in the slot; otherwise a token
// that is never cancelled.
[[nodiscard]] async::CancelToken cancel_token_of(TaskSlot& slot, std::string_view task_id);

}  // namespace yelt::brain

/*
 * Locking for the single-task slot and its open confirmation: each operation holds the mutex only
 * for a move, reset or check, never across a wait.
 */
#include "brain/running_task.hpp"

namespace yelt::brain {

std::uint64_t PendingConfirm::store(async::OneshotSender<bool> sender) {
    std::optional<ConfirmRequest> old;
    std::uint64_t number = 0;
    {
        std::lock_guard lock(mutex_);
        // Numbers only grow, so a replaced question's number is never reused; the first question
        // gets 1.
        number = ++asked_;
        old = std::move(request_);
        request_.emplace(ConfirmRequest{number, std::move(sender)});
    }
    // `old` is dropped outside the lock.
    return number;
}

std::optional<ConfirmRequest> PendingConfirm::take() {
    std::lock_guard lock(mutex_);
    std::optional<ConfirmRequest> request = std::move(request_);
    request_.reset();
    return request;
}

void PendingConfirm::clear() {
    // Moving the request into a local lets the sender be destroyed after take has released the
    // lock.
    auto dropped = take();
}

bool cancel_running_task(TaskSlot& slot) {
    std::lock_guard lock(slot.mutex);
    if (!slot.task || slot.task->finished.load()) return false;
    slot.task->cancel.cancel();
    return true;
}

async::CancelToken cancel_token_of(TaskSlot& slot, std::string_view task_id) {
    std::lock_guard lock(slot.mutex);
    if (slot.task && slot.task->id == task_id) return slot.task->cancel;
    return async::CancelToken();
}

}  // namespace yelt::brain

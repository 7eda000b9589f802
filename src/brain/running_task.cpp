#include "brain/running_task.hpp"

namespace yelt::brain {

void PendingConfirm::store(async::OneshotSender<bool> sender) {
    std::optional<async::OneshotSender<bool>> old;
    {
        std::lock_guard lock(mutex_);
        old = std::move(sender_);
        sender_.emplace(std::move(sender));
    }
    // `old` is dropped outside the lock.
}

std::optional<async::OneshotSender<bool>> PendingConfirm::take() {
    std::lock_guard lock(mutex_);
    std::optional<async::OneshotSender<bool>> sender = std::move(sender_);
    sender_.reset();
    return sender;
}

void PendingConfirm::clear() {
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

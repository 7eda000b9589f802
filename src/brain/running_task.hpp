#pragma once
// The one task that runs at a time, as the single-task slot holds it: its id, the token that
// cancels it, and whether it has finished. The agent loop's confirmation channel joins it.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "common/cancel_token.hpp"

namespace yelt::brain {

struct RunningTask {
    explicit RunningTask(std::string task_id) : id(std::move(task_id)) {}

    const std::string id;
    const async::CancelToken cancel;
    std::atomic<bool> finished{false};
};

// The single-task slot. Its lock is held only over code without awaits.
struct TaskSlot {
    std::mutex mutex;
    std::optional<std::shared_ptr<RunningTask>> task;  // guarded by mutex; empty: no task
};

}  // namespace yelt::brain

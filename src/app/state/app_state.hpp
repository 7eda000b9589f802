#pragma once
// The one application state: start-up registers it last, and every command that needs the shared
// objects of the process finds it here.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "brain/running_task.hpp"
#include "brain/task_desktop.hpp"
#include "common/logging.hpp"
#include "link/link_state.hpp"
#include "store/history_log.hpp"
#include "store/settings_store.hpp"

namespace yelt::app {

// The window's normal size in logical pixels, remembered for leaving bubble mode.
struct LogicalSize {
    double width = 600.0;
    double height = 840.0;
};

// The pairing lock starts closed: "locked" is any deadline before now.
inline constexpr std::int64_t kPairingLocked = 0;

class AppState {
  public:
    AppState(std::optional<log::LogGuard> log_guard, std::shared_ptr<store::SettingsStore> store,
             std::shared_ptr<store::HistoryLog> history, std::shared_ptr<link::LinkState> link,
             std::shared_ptr<brain::TaskSlot> current_task, LogicalSize bubble_restore_size,
             std::shared_ptr<brain::TaskDesktop> desktop = nullptr)
        : store(std::move(store)),
          history(std::move(history)),
          link(std::move(link)),
          current_task(std::move(current_task)),
          desktop(std::move(desktop)),
          bubble_restore_size_(bubble_restore_size),
          log_guard_(std::move(log_guard)) {}
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    const std::shared_ptr<store::SettingsStore> store;
    const std::shared_ptr<store::HistoryLog> history;
    const std::shared_ptr<link::LinkState> link;
    const std::shared_ptr<brain::TaskSlot> current_task;
    // This PC as a task target; null where the program runs without desktop control.
    const std::shared_ptr<brain::TaskDesktop> desktop;
    // Unix milliseconds until which pairing is unlocked.
    std::atomic<std::int64_t> pairing_unlocked_until_ms{kPairingLocked};

    [[nodiscard]] LogicalSize bubble_restore_size() const {
        std::scoped_lock lock(size_mutex_);
        return bubble_restore_size_;
    }
    void set_bubble_restore_size(LogicalSize size) {
        std::scoped_lock lock(size_mutex_);
        bubble_restore_size_ = size;
    }

    // The end of the run, once nothing runs any more that could log: the writer writes every
    // line still queued and stops. Later lines are dropped. Called once, by the thread that ends
    // the program.
    void stop_logging() {
        if (log_guard_) log_guard_->release();
    }

  private:
    mutable std::mutex size_mutex_;
    LogicalSize bubble_restore_size_;
    // Keeps the log writer running until the run ends.
    std::optional<log::LogGuard> log_guard_;
};

}  // namespace yelt::app

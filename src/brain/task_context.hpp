#pragma once
// The shared handles every long-running task operation receives, copied from the application
// state: copying the bundle copies references only.

#include <memory>

#include "brain/running_task.hpp"
#include "brain/task_desktop.hpp"
#include "platform/ui_dispatcher.hpp"

namespace yelt::store {
class SettingsStore;
class HistoryLog;
}  // namespace yelt::store

namespace yelt::link {
class LinkState;
}

namespace yelt::brain {

struct TaskContext {
    std::shared_ptr<platform::UiDispatcher> ui;  // emits page events
    std::shared_ptr<store::SettingsStore> store;
    std::shared_ptr<link::LinkState> link;
    std::shared_ptr<TaskSlot> current_task;
    std::shared_ptr<store::HistoryLog> history;
    // This PC as a target; null where the program runs without desktop control.
    std::shared_ptr<TaskDesktop> desktop;
};

}  // namespace yelt::brain

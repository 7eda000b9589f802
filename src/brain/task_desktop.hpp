#pragma once
// This PC as a task target: the parts a task observes and acts through, and the folder where files
// it produces for the user are saved.

#include <memory>

#include "desktop_io/desktop_executor.hpp"
#include "platform/known_folders.hpp"

namespace yelt::brain {

// The references stay valid as long as `owner`, which holds the parts behind them.
struct TaskDesktop {
    desktop_io::DesktopPorts ports;
    platform::KnownFolders& folders;
    std::shared_ptr<const void> owner;
};

}  // namespace yelt::brain

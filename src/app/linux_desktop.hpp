#pragma once
// This PC as a task target, built from the X11 and POSIX implementations of the platform layer.

#include <memory>

#include "brain/task_desktop.hpp"

namespace yelt::app {

// Connects to the display lazily: building it never fails, an action without a display does.
[[nodiscard]] std::shared_ptr<brain::TaskDesktop> make_linux_task_desktop();

}  // namespace yelt::app

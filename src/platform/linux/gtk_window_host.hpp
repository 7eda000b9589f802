#pragma once
// The shell's window as the commands see it (a WindowHost over GTK), and what the shell sets up on
// the window as it builds it: the size limits, the start-up size and place inside the monitor's
// work area, and the bubble's rounded outline.

#include <memory>
#include <optional>
#include <string_view>

#include "platform/window_host.hpp"

namespace yelt::platform {

struct ShellCore;

struct ScreenRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const ScreenRect&) const = default;
};

// The size `width` x `height` made to fit `area` without going below the minimum, placed in the
// middle of `area`; one larger than `area` keeps its top-left corner on it.
[[nodiscard]] ScreenRect centre_in_work_area(int width, int height, int min_width, int min_height,
                                             const ScreenRect& area);

// Before the window is shown: size limits, a start-up size and place inside the work area, the
// configure check, and the glass when the window is translucent.
void set_up_window(ShellCore& core);

// The host holds the core weakly: the commands it serves belong to the core's invoke handler.
[[nodiscard]] std::shared_ptr<WindowHost> make_window_host(std::weak_ptr<ShellCore> core);

}  // namespace yelt::platform

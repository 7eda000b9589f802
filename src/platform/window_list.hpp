#pragma once
// The open top-level windows of the desktop, as the user sees them in a task switcher.

#include <expected>
#include <string>
#include <vector>

namespace yelt::platform {

struct WindowEntry {
    std::string title;  // as the window reports it, not trimmed; may be blank
    std::string app;    // the owning program's display name; empty when unknown
    bool minimized = false;
};

// Thread-safe; blocks for a few round trips to the display server per window.
class WindowList {
  public:
    virtual ~WindowList() = default;

    // The windows in stacking order, topmost first, without this process's own windows, the desktop
    // window, windows on another virtual desktop, and untitled tool windows. Fails with the
    // system's text when the list cannot be read at all.
    [[nodiscard]] virtual std::expected<std::vector<WindowEntry>, std::string> list_windows() = 0;
};

}  // namespace yelt::platform

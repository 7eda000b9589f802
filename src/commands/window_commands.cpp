/*
 * Carries out the window commands on a WindowHost: re-applying the glass backdrop with a new
 * alpha, closing the window, and switching bubble mode. It also opens web addresses through the
 * opener it is given. Before shrinking the window to the bubble, set_bubble_mode saves the
 * window's logical size in AppState, and it reads that size back when the bubble is switched off.
 * bubble_position places the bubble near the right edge of the current monitor.
 */
#include "commands/window_commands.hpp"

#include "commands/glass_backdrop.hpp"
#include "common/log.hpp"

namespace yelt::commands {

std::expected<std::string_view, std::string> set_window_tint(platform::WindowHost& window,
                                                             std::uint8_t alpha) {
    auto material = apply_glass_backdrop(window, alpha);
    if (!material) return material;
    log::info(kCommandsTarget, "glass backdrop re-applied",
              {log::display("material", *material), log::value("alpha", unsigned{alpha})});
    return material;
}

std::expected<void, std::string> open_external(const UrlOpener& opener, std::string_view url) {
    if (!url.starts_with("https://") && !url.starts_with("http://"))
        return std::unexpected(std::string(kOnlyHttpUrls));
    return opener(url);
}

std::expected<void, std::string> close_window(platform::WindowHost& window) {
    return window.close();
}

BubblePosition bubble_position(const platform::MonitorInfo& monitor) {
    // A scale of 0 or below counts as 1. For example, x 1920, width 2880, y 0, height 1800 and
    // scale 1.5 give x = 4800/1.5 - 94 = 3106 and y = 1200 * 0.38 = 456.
    double scale = monitor.scale_factor > 0 ? monitor.scale_factor : 1.0;
    // The monitor's own origin is added, so the bubble lands on the monitor that holds the window
    // rather than on whichever monitor sits at the desktop's origin.
    return {(monitor.x + monitor.width) / scale - kBubbleRightInset,
            monitor.y / scale + monitor.height / scale * kBubbleTopFraction};
}

std::expected<void, std::string> set_bubble_mode(platform::WindowHost& window, app::AppState& state,
                                                 bool on) {
    if (!on) {
        auto size = state.bubble_restore_size();
        auto resized = window.resize_centered(size.width, size.height);
        if (!resized) return resized;
        (void)window.focus();
        return {};
    }
    double scale = window.scale_factor().value_or(1.0);
    if (scale <= 0) scale = 1.0;
    if (auto inner = window.inner_size()) {
        app::LogicalSize logical{inner->width / scale, inner->height / scale};
        // The bubble's own size must never become the size to restore.
        if (logical.width > kSmallestRememberedSize && logical.height > kSmallestRememberedSize)
            state.set_bubble_restore_size(logical);
    }
    (void)window.set_always_on_top(true);
    auto shrunk = window.set_inner_size(kBubbleSize, kBubbleSize);
    // A failed shrink ends the call with the window already set always on top.
    if (!shrunk) return shrunk;
    if (auto monitor = window.current_monitor()) {
        auto at = bubble_position(*monitor);
        (void)window.set_position(at.x, at.y);
    }
    return {};
}

}  // namespace yelt::commands

#pragma once
// The commands that act on the program's own window and open web addresses in the browser.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "app/state/app_state.hpp"
#include "platform/window_host.hpp"

namespace yelt::commands {

inline constexpr std::string_view kOnlyHttpUrls = "only http(s) URLs are allowed";

// Bubble geometry, logical pixels.
inline constexpr double kBubbleSize = 78.0;
inline constexpr double kBubbleRightInset = 94.0;  // the bubble's 78 plus a 16 margin
inline constexpr double kBubbleTopFraction = 0.38;
inline constexpr double kSmallestRememberedSize = 200.0;

// Opens an address with the user's default browser; never through a shell.
using UrlOpener = std::function<std::expected<void, std::string>(std::string_view url)>;

// Each blocks while the window host works on the UI thread: run them on the blocking pool.
[[nodiscard]] std::expected<std::string_view, std::string> set_window_tint(
    platform::WindowHost& window, std::uint8_t alpha);
[[nodiscard]] std::expected<void, std::string> open_external(const UrlOpener& opener,
                                                             std::string_view url);
[[nodiscard]] std::expected<void, std::string> close_window(platform::WindowHost& window);
[[nodiscard]] std::expected<void, std::string> set_bubble_mode(platform::WindowHost& window,
                                                               app::AppState& state, bool on);

// Where the bubble's top-left corner goes on this monitor, in logical desktop coordinates.
struct BubblePosition {
    double x = 0;
    double y = 0;
};
[[nodiscard]] BubblePosition bubble_position(const platform::MonitorInfo& monitor);

}  // namespace yelt::commands

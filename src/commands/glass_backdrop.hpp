#pragma once
// The glass backdrop behind the transparent window: the first material the system accepts, in the
// order mica, tabbed, acrylic. On Linux only acrylic exists: a tint painted behind the page, which
// needs a compositing window manager.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/window_host.hpp"

namespace yelt::commands {

inline constexpr std::string_view kMaterialMica = "mica";
inline constexpr std::string_view kMaterialTabbed = "tabbed";
inline constexpr std::string_view kMaterialAcrylic = "acrylic";

// The alpha that start-up applies.
inline constexpr std::uint8_t kStartupGlassAlpha = 178;

inline constexpr std::string_view kCommandsTarget = "yelt_desktop::commands";

// The material's name, or "no glass backdrop available: {}" with the acrylic step's error. The two
// materials that only Windows has are reported (WARN) once per process, not on every call.
// Blocks while the window host works on the UI thread.
[[nodiscard]] std::expected<std::string_view, std::string> apply_glass_backdrop(
    platform::WindowHost& window, std::uint8_t alpha);

}  // namespace yelt::commands

#pragma once
// The compiled-in application configuration that the desktop shell is started with, and
// `app_context`, which builds the shell's context from it once at start-up.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ui/asset_table.hpp"
#include "ui/compiled_page.hpp"

namespace yelt::ui {

struct SemanticVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string_view pre_release;  // empty: none
    std::string_view build;        // empty: none
};

// One window of the program. Sizes are logical pixels.
struct WindowConfig {
    std::string_view label;
    std::string_view page;  // path of the page in the asset table, without the leading "/"
    std::string_view title;
    double width = 0;
    double height = 0;
    double min_width = 0;
    double min_height = 0;
    std::optional<double> max_width;
    std::optional<double> max_height;
    bool create_at_start = true;
    bool center = true;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool decorations = false;  // the page draws its own top bar
    bool transparent = true;   // the glass backdrop shows through the page
    bool always_on_top = true;
    bool always_on_bottom = false;
    bool visible = true;
    bool focus = true;
    bool focusable = true;
    bool fullscreen = false;
    bool maximized = false;
    bool visible_on_all_workspaces = false;
    bool content_protected = false;
    bool skip_taskbar = false;
    bool drag_drop_enabled = true;
    std::optional<std::string_view> theme;  // not set: the page picks its own dark colours
};

// Which shell permissions the windows whose label matches get.
struct Capability {
    std::string_view identifier;
    std::span<const std::string_view> windows;
    std::span<const std::string_view> permissions;
};

struct AppConfig {
    std::string_view product_name;  // also the package name and the window title
    std::string_view version;
    std::string_view identifier;  // names the per-user data folder
    std::string_view authors;
    std::string_view description;
    std::string_view package_name;  // the internal one
    std::string_view content_security_policy;
    std::string_view dev_url;        // development builds only, instead of the table
    std::string_view frontend_dist;  // relative to the native project
    std::span<const std::string_view> bundle_icons;  // installers only
    std::span<const WindowConfig> windows;
    Capability capability;
};

struct PackageInfo {
    std::string_view name;
    SemanticVersion version;
    std::string_view authors;
    std::string_view description;
    std::string_view package_name;
};

// What the shell is started with.
struct AppContext {
    const AppConfig* config = nullptr;
    PackageInfo package;
    const AssetTable* assets = nullptr;
    WindowIcon default_window_icon;
    Capability capability;
};

inline constexpr std::string_view kAppIdentifier = "com.yelt.desktop";
inline constexpr std::string_view kMainWindowLabel = "main";

// The fixed configuration.
[[nodiscard]] const AppConfig& app_config();

// Builds the context from the configuration and the table; fails when the compiled-in pieces are
// unusable (no page entry, an icon of the wrong size), which start-up turns into exit code 101.
[[nodiscard]] std::expected<AppContext, std::string> app_context(const AssetTable& assets);

}  // namespace yelt::ui

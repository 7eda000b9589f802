/*
 * Holds the program's fixed application configuration as compile-time constants and builds the
 * shell's start-up context from it. app_config returns the constant itself. app_context first
 * checks the compiled-in pieces against the asset table and the compiled icon. It then returns a
 * context that points at the constant and at the caller's table, so that table must outlive the
 * context.
 */
#include "ui/app_context.hpp"

#include <fmt/format.h>

namespace yelt::ui {
namespace {

// kConfig.version carries the same version as text.
constexpr SemanticVersion kVersion{0, 1, 0, {}, {}};

constexpr std::string_view kBundleIcons[] = {
    "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
    "icons/icon.png",  "icons/icon.ico",
};

constexpr WindowConfig kWindows[] = {{
    .label = kMainWindowLabel,
    .page = "index.html",
    .title = "Pelora",
    .width = 600,
    .height = 840,
    .min_width = 460,
    .min_height = 600,
    .max_width = 780,
    .max_height = std::nullopt,
}};

constexpr std::string_view kCapabilityWindows[] = {kMainWindowLabel};
constexpr std::string_view kCapabilityPermissions[] = {"core:default"};

constexpr AppConfig kConfig{
    .product_name = "Pelora",
    .version = "0.1.0",
    .identifier = kAppIdentifier,
    .authors = "YELT",
    .description = "YELT Desktop — privacy-first cross-device agent (brain + eyes + hands)",
    .package_name = "yelt-desktop",
    .content_security_policy = kContentSecurityPolicy,
    .dev_url = "http://localhost:1420",
    .frontend_dist = "../dist",
    .bundle_icons = kBundleIcons,
    .windows = kWindows,
    .capability = {"default", kCapabilityWindows, kCapabilityPermissions},
};

}  // namespace

const AppConfig& app_config() {
    return kConfig;
}

std::expected<AppContext, std::string> app_context(const AssetTable& assets) {
    // Every window's page must expand from the table under its path with a leading slash, e.g.
    // "index.html" is looked up as "/index.html".
    for (const WindowConfig& window : kConfig.windows) {
        const std::string path = fmt::format("/{}", window.page);
        if (!assets.get(path))
            return std::unexpected(fmt::format("the page {} is not in the asset table", path));
    }
    WindowIcon icon = compiled_window_icon();
    // For a 32 by 32 icon this expects 32 * 32 * 4 = 4096 bytes. The width is widened to size_t
    // first, so the product is not computed in 32 bits.
    if (icon.rgba.size() != std::size_t{icon.width} * icon.height * 4) {
        return std::unexpected("the default window icon is not RGBA of its size");
    }
    // The context's icon span still refers to the compiled pixel bytes.
    return AppContext{
        .config = &kConfig,
        .package = {kConfig.product_name, kVersion, kConfig.authors, kConfig.description,
                    kConfig.package_name},
        .assets = &assets,
        .default_window_icon = icon,
        .capability = kConfig.capability,
    };
}

}  // namespace yelt::ui

#include "commands/glass_backdrop.hpp"

#include <atomic>

#include "common/log.hpp"

namespace yelt::commands {

namespace {

constexpr std::string_view kMicaUnsupported =
    "the mica backdrop is only supported on Windows 11 (this system has no such material)";
constexpr std::string_view kTabbedUnsupported =
    "the tabbed backdrop is only supported on Windows 11 (this system has no such material)";

std::atomic<bool> windows_materials_reported{false};

}  // namespace

std::expected<std::string_view, std::string> apply_glass_backdrop(platform::WindowHost& window,
                                                                  std::uint8_t alpha) {
    // Mica and tabbed never exist here; saying so on every slider move would flood the log. Before
    // logging starts the lines would be lost, so that call does not count as the one report.
    if (log::enabled(log::Level::Warn, kCommandsTarget) &&
        !windows_materials_reported.exchange(true)) {
        log::warn(kCommandsTarget, "mica unsupported — trying tabbed",
                  {log::display("error", kMicaUnsupported)});
        log::warn(kCommandsTarget, "tabbed unsupported — falling back to acrylic",
                  {log::display("error", kTabbedUnsupported)});
    }
    // A fully transparent tint would read as "no backdrop at all".
    std::uint8_t tint_alpha = alpha == 0 ? 1 : alpha;
    auto acrylic = window.set_glass_tint(tint_alpha);
    if (!acrylic) return std::unexpected("no glass backdrop available: " + acrylic.error());
    return kMaterialAcrylic;
}

}  // namespace yelt::commands

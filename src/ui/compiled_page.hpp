#pragma once
// The page and the window icon as the build step compiled them into the program (the definitions
// are generated from src/ui/page into the build folder).

#include <cstdint>
#include <span>

#include "ui/asset_table.hpp"

namespace yelt::ui {

// The default window icon: RGBA pixels, row by row, 4 bytes each.
struct WindowIcon {
    std::span<const std::uint8_t> rgba;
    std::uint32_t width;
    std::uint32_t height;
};

[[nodiscard]] const AssetTable& compiled_asset_table();
[[nodiscard]] WindowIcon compiled_window_icon();

}  // namespace yelt::ui

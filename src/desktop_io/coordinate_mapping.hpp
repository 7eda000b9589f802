#pragma once
// The model sees the primary monitor scaled to at most 1280 pixels wide; these map between that
// picture and the monitor's own pixels.

#include <cstdint>

namespace yelt::desktop_io {

inline constexpr std::uint32_t kMaxScreenshotWidth = 1280;

struct PixelSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const PixelSize&, const PixelSize&) = default;
};

struct PixelPoint {
    std::int32_t x = 0;
    std::int32_t y = 0;
    friend bool operator==(const PixelPoint&, const PixelPoint&) = default;
};

// The screenshot's size for a monitor: wider than 1280 scales to 1280 wide keeping the proportions
// (height rounded, at least 1); never enlarged.
[[nodiscard]] PixelSize screenshot_size(PixelSize monitor);

// A position in the screenshot as the pixel of the monitor it shows, rounded to the nearest.
[[nodiscard]] PixelPoint screenshot_to_monitor(PixelPoint point, PixelSize monitor);

}  // namespace yelt::desktop_io

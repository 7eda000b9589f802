#include "desktop_io/coordinate_mapping.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace yelt::desktop_io {
namespace {

std::int32_t round_to_i32(double v) {
    v = std::round(v);
    v = std::clamp(v, static_cast<double>(std::numeric_limits<std::int32_t>::min()),
                   static_cast<double>(std::numeric_limits<std::int32_t>::max()));
    return static_cast<std::int32_t>(v);
}

}  // namespace

PixelSize screenshot_size(PixelSize monitor) {
    if (monitor.width <= kMaxScreenshotWidth) return monitor;
    // Single precision on purpose: the picture's height must come out the same as the scaler's.
    const float height = static_cast<float>(monitor.height) *
                         static_cast<float>(kMaxScreenshotWidth) /
                         static_cast<float>(monitor.width);
    const auto rounded = static_cast<std::uint32_t>(std::round(height));
    return {kMaxScreenshotWidth, std::max<std::uint32_t>(1, rounded)};
}

PixelPoint screenshot_to_monitor(PixelPoint point, PixelSize monitor) {
    if (monitor.width <= kMaxScreenshotWidth) return point;
    const PixelSize shown = screenshot_size(monitor);
    return {round_to_i32(static_cast<double>(point.x) * monitor.width / shown.width),
            round_to_i32(static_cast<double>(point.y) * monitor.height / shown.height)};
}

}  // namespace yelt::desktop_io

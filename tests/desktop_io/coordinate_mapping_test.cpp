/*
 * Checks the mapping between a monitor and the screenshot size shown for it, and the mapping of a
 * screenshot point back to monitor pixels. Monitors wider than 1280 shrink to width 1280 with
 * their aspect ratio kept; narrower ones pass unchanged.
 */
#include "desktop_io/coordinate_mapping.hpp"

#include <gtest/gtest.h>

namespace yelt::desktop_io {
namespace {

TEST(ScreenshotSize, ScalesOnlyWideMonitors) {
    // 2560x1600 halves to 1280x800. 100000x1 keeps a height of 1 rather than falling to zero.
    const std::vector<std::pair<PixelSize, PixelSize>> cases = {
        {{1920, 1080}, {1280, 720}},  {{2560, 1600}, {1280, 800}}, {{1366, 768}, {1280, 720}},
        {{1280, 1024}, {1280, 1024}}, {{1024, 768}, {1024, 768}},  {{2560, 1440}, {1280, 720}},
        {{100000, 1}, {1280, 1}},
    };
    for (const auto& [monitor, shown] : cases) {
        EXPECT_EQ(screenshot_size(monitor), shown) << monitor.width << "x" << monitor.height;
    }
}

TEST(ScreenshotToMonitor, MapsAndRounds) {
    EXPECT_EQ(screenshot_to_monitor({640, 360}, {1920, 1080}), (PixelPoint{960, 540}));
    EXPECT_EQ(screenshot_to_monitor({640, 360}, {1280, 1024}), (PixelPoint{640, 360}));
    EXPECT_EQ(screenshot_to_monitor({1, 1}, {1920, 1080}), (PixelPoint{2, 2}));  // 1.5 rounds up
    // 1366x768 shows as 1280x720: y scales by 768/720.
    EXPECT_EQ(screenshot_to_monitor({1279, 719}, {1366, 768}), (PixelPoint{1365, 767}));
    // Negative points are scaled like any other rather than clamped: 2560 over 1280 doubles -10
    // and -3 to -20 and -6.
    EXPECT_EQ(screenshot_to_monitor({-10, -3}, {2560, 1440}), (PixelPoint{-20, -6}));
}

}  // namespace
}  // namespace yelt::desktop_io

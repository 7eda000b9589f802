// Where the window goes on a monitor's work area: fitted without going below its minimum, and
// centred, or with its top-left corner on a work area smaller than the minimum.

#include "platform/linux/gtk_window_host.hpp"

#include <gtest/gtest.h>

namespace yelt::platform {
namespace {

TEST(CentreInWorkArea, FitsTheSizeToTheWorkAreaAboveTheMinimum) {
    struct Case {
        const char* what;
        ScreenRect area;
        int width;
        int height;
        ScreenRect placed;
    };
    const Case cases[] = {
        {"room to spare", {0, 0, 1920, 1080}, 600, 840, {660, 120, 600, 840}},
        {"a laptop screen lower than the window", {0, 0, 1366, 768}, 600, 840, {383, 0, 600, 768}},
        {"a panel on top", {0, 28, 1366, 740}, 600, 840, {383, 28, 600, 740}},
        {"a second monitor", {1920, 0, 1280, 1024}, 600, 840, {2260, 92, 600, 840}},
        {"a screen below the minimum", {10, 20, 400, 500}, 600, 840, {10, 20, 460, 600}},
        {"a size below the minimum is raised", {0, 0, 1920, 1080}, 100, 100, {730, 240, 460, 600}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(centre_in_work_area(c.width, c.height, 460, 600, c.area), c.placed) << c.what;
}

}  // namespace
}  // namespace yelt::platform

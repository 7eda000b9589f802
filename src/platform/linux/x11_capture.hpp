#pragma once
// Capture of the primary monitor on X11: shared memory into one long-lived segment, else GetImage.

#include <memory>

#include "platform/screen_capture.hpp"

namespace yelt::platform_linux {

// Connects to the display at the first use and again after the connection broke.
[[nodiscard]] std::unique_ptr<platform::ScreenCapture> make_x11_capture();

}  // namespace yelt::platform_linux

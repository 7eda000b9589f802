#pragma once
// Pointer and keyboard input on X11 through the XTest extension.

#include <memory>

#include "platform/input.hpp"

namespace yelt::platform_linux {

// Each session opens its own connection to $DISPLAY.
[[nodiscard]] std::unique_ptr<platform::InputDevice> make_xtest_input();

}  // namespace yelt::platform_linux

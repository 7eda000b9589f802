#pragma once
// Pointer and keyboard input on X11 through the XTest extension.

#include <chrono>
#include <memory>

#include "platform/input.hpp"

namespace yelt::platform_linux {

// How long a client gets to pick up a temporarily changed keymap before it is changed again.
inline constexpr std::chrono::milliseconds kKeymapSettle{50};

// Each session opens its own connection to $DISPLAY.
[[nodiscard]] std::unique_ptr<platform::InputDevice> make_xtest_input();

}  // namespace yelt::platform_linux

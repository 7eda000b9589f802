#pragma once
// The clipboard through the xclip program.

#include <chrono>
#include <memory>

#include "platform/clipboard.hpp"

namespace yelt::platform_linux {

inline constexpr std::chrono::seconds kClipboardLimit{10};

[[nodiscard]] std::unique_ptr<platform::Clipboard> make_xclip_clipboard(
    std::chrono::seconds limit = kClipboardLimit);

}  // namespace yelt::platform_linux

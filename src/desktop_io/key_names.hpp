#pragma once
// The key names of hotkey actions ("ctrl", "pagedown", "f5", or one character).

#include <expected>
#include <string>
#include <string_view>

#include "platform/input.hpp"

namespace yelt::desktop_io {

// The key for a name, ASCII letters compared without case; any other name fails with
// "unknown hotkey key '{}'" quoting the name as given.
[[nodiscard]] std::expected<platform::Key, std::string> parse_key_name(std::string_view name);

}  // namespace yelt::desktop_io

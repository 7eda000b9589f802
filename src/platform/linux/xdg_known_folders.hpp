#pragma once
// The user's folders as the XDG base and user-dirs conventions name them.

#include <memory>

#include "platform/known_folders.hpp"

namespace yelt::platform_linux {

[[nodiscard]] std::unique_ptr<platform::KnownFolders> make_xdg_known_folders();

}  // namespace yelt::platform_linux

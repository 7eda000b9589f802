#pragma once
// Opening a query the way a desktop's "run" box does: an address or an existing path with its
// default program, a program on PATH, or an installed application by name. Never through a shell.

#include <memory>

#include "platform/opener.hpp"

namespace yelt::platform_linux {

[[nodiscard]] std::unique_ptr<platform::Opener> make_gio_opener();

}  // namespace yelt::platform_linux

#pragma once
// This machine's names and its user's, as the settings store needs them.

#include "platform/host_identity.hpp"

namespace yelt::platform_linux {

// From COMPUTERNAME, HOSTNAME, gethostname(), /etc/machine-id, USERNAME/USER and
// USERPROFILE/HOME; a value that is missing or not UTF-8 is left out.
[[nodiscard]] platform::HostIdentity read_host_identity();

}  // namespace yelt::platform_linux

#pragma once
// The open-file limit of the process. A desktop session's soft limit is often 1,024, far below the
// hard limit; every phone, relay bridge, guest of the link, model request and child process holds
// descriptors, and once they run out the link can accept nobody.

#include <cstdint>
#include <expected>
#include <string>

namespace yelt::app {

// Raises the soft limit to the hard limit; the limit now in force, or the system's error text.
[[nodiscard]] std::expected<std::uint64_t, std::string> raise_open_file_limit();

}  // namespace yelt::app

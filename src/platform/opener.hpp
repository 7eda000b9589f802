#pragma once
// Opening what a user names: an address or a file with its default program, or a program by name.

#include <expected>
#include <string>
#include <string_view>

namespace yelt::platform {

// Thread-safe; blocks only until the request is handed over, never for the started program. The
// query is one literal name: no shell ever parses it.
class Opener {
  public:
    virtual ~Opener() = default;
    [[nodiscard]] virtual std::expected<void, std::string> open(std::string_view query) = 0;
};

}  // namespace yelt::platform

#pragma once
// The desktop's text clipboard.

#include <expected>
#include <string>
#include <string_view>

namespace yelt::platform {

// Thread-safe; each call blocks for at most a few seconds and fails with the system's text.
class Clipboard {
  public:
    virtual ~Clipboard() = default;
    // The clipboard's text as raw bytes (not checked for UTF-8); empty when the clipboard is empty.
    [[nodiscard]] virtual std::expected<std::string, std::string> read_text() = 0;
    [[nodiscard]] virtual std::expected<void, std::string> write_text(std::string_view text) = 0;
};

}  // namespace yelt::platform

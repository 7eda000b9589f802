#pragma once
// Our copy of the X server's keyboard map (core protocol), with the few changes typing needs.

#include <xcb/xcb.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace yelt::platform_linux {

using Keysym = std::uint32_t;
inline constexpr Keysym kNoSymbol = 0;

class KeyboardMap {
  public:
    // Reads the whole map from the server.
    [[nodiscard]] static std::expected<KeyboardMap, std::string> load(xcb_connection_t* c);

    // The keycode that gives the keysym in the first group, and whether it needs Shift.
    [[nodiscard]] std::optional<std::pair<std::uint8_t, bool>> find(Keysym keysym) const;
    // Keycodes with no symbol at all.
    [[nodiscard]] std::vector<std::uint8_t> empty_keycodes() const;
    // Whether `keycode` gives `keysym` and nothing else, as `bind` leaves it.
    [[nodiscard]] bool holds_only(std::uint8_t keycode, Keysym keysym) const;

    // Asks the server to give each keycode its keysym on every level (kNoSymbol clears it), one
    // request per run of neighbouring keycodes; our copy follows. The cookies are for checking.
    [[nodiscard]] std::vector<xcb_void_cookie_t> bind(
        xcb_connection_t* c, std::vector<std::pair<std::uint8_t, Keysym>> bindings);

  private:
    std::vector<Keysym> syms_;
    std::uint8_t min_keycode_ = 0;
    std::uint8_t per_keycode_ = 0;
};

}  // namespace yelt::platform_linux

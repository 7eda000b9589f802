#pragma once
// Synthesised pointer and keyboard input on the primary monitor.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace yelt::platform {

enum class NamedKey : std::uint8_t {
    Control,
    Alt,
    Shift,
    Super,
    Enter,
    Escape,
    Tab,
    Space,
    Backspace,
    Delete,
    Home,
    End,
    PageUp,
    PageDown,
    Up,
    Down,
    Left,
    Right,
    F1,
    F2,
    F3,
    F4,
    F5,
    F6,
    F7,
    F8,
    F9,
    F10,
    F11,
    F12,
};

// A named key, or the key that produces one character on the current keyboard layout.
using Key = std::variant<NamedKey, char32_t>;

enum class MouseButton : std::uint8_t { Left, Right };

// One action's use of the input devices, on one thread. Every call blocks until the events are
// delivered to the display server and fails with the system's text. Keys still held when the
// session is destroyed are released then.
class InputSession {
  public:
    virtual ~InputSession() = default;

    // The position is a pixel of the primary monitor (its top left is 0, 0).
    [[nodiscard]] virtual std::expected<void, std::string> move_pointer(std::int32_t x,
                                                                        std::int32_t y) = 0;
    // One press and release of the button where the pointer is.
    [[nodiscard]] virtual std::expected<void, std::string> click(MouseButton button) = 0;
    [[nodiscard]] virtual std::expected<void, std::string> press(const Key& key) = 0;
    [[nodiscard]] virtual std::expected<void, std::string> release(const Key& key) = 0;
    // Types the text into whatever has the keyboard focus; a tab or a line feed is the Tab or
    // Return key. The text is valid UTF-8 without NUL.
    [[nodiscard]] virtual std::expected<void, std::string> type_text(std::string_view text) = 0;
    // Turns the wheel by `notches`; positive scrolls the content down.
    [[nodiscard]] virtual std::expected<void, std::string> scroll(std::int32_t notches) = 0;

    // A press and a release of the key, delivered together.
    [[nodiscard]] virtual std::expected<void, std::string> tap(const Key& key) {
        if (auto pressed = press(key); !pressed) return pressed;
        return release(key);
    }

    // Which part of a click failed, and the system's text.
    struct ClickFailure {
        bool moving = false;  // the pointer could not be moved; else a click failed
        std::string text;
    };
    // Moves the pointer to (x, y) and clicks the button `count` times there, delivered together;
    // clicks sent before a failure stay sent.
    [[nodiscard]] virtual std::expected<void, ClickFailure> move_and_click(std::int32_t x,
                                                                           std::int32_t y,
                                                                           MouseButton button,
                                                                           std::uint32_t count) {
        if (auto moved = move_pointer(x, y); !moved) {
            return std::unexpected(ClickFailure{true, std::move(moved).error()});
        }
        for (std::uint32_t i = 0; i < count; ++i) {
            if (auto clicked = click(button); !clicked) {
                return std::unexpected(ClickFailure{false, std::move(clicked).error()});
            }
        }
        return {};
    }
};

// Thread-safe factory of sessions.
class InputDevice {
  public:
    virtual ~InputDevice() = default;
    [[nodiscard]] virtual std::expected<std::unique_ptr<InputSession>, std::string>
    new_session() = 0;
};

}  // namespace yelt::platform

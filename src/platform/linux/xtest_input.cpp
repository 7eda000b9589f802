#include "platform/linux/xtest_input.hpp"

#include <xcb/xtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/linux/xcb_connection.hpp"

namespace yelt::platform_linux {
namespace {

using platform::Key;
using platform::NamedKey;
using Keysym = std::uint32_t;
constexpr Keysym kNoSymbol = 0;
constexpr Keysym kShiftL = 0xffe1;
constexpr Keysym kTab = 0xff09;
constexpr Keysym kReturn = 0xff0d;
constexpr std::uint8_t kButtonLeft = 1;
constexpr std::uint8_t kButtonRight = 3;
constexpr std::uint8_t kWheelUp = 4;
constexpr std::uint8_t kWheelDown = 5;

Keysym named_keysym(NamedKey key) {
    switch (key) {
        case NamedKey::Control:
            return 0xffe3;
        case NamedKey::Alt:
            return 0xffe9;
        case NamedKey::Shift:
            return kShiftL;
        case NamedKey::Super:
            return 0xffeb;
        case NamedKey::Enter:
            return kReturn;
        case NamedKey::Escape:
            return 0xff1b;
        case NamedKey::Tab:
            return kTab;
        case NamedKey::Space:
            return 0x20;
        case NamedKey::Backspace:
            return 0xff08;
        case NamedKey::Delete:
            return 0xffff;
        case NamedKey::Home:
            return 0xff50;
        case NamedKey::End:
            return 0xff57;
        case NamedKey::PageUp:
            return 0xff55;
        case NamedKey::PageDown:
            return 0xff56;
        case NamedKey::Up:
            return 0xff52;
        case NamedKey::Down:
            return 0xff54;
        case NamedKey::Left:
            return 0xff51;
        case NamedKey::Right:
            return 0xff53;
        default:
            break;
    }
    return 0xffbe + (static_cast<Keysym>(key) - static_cast<Keysym>(NamedKey::F1));  // F1..F12
}

// The keysym of a character: Latin-1 as itself, the rest in the Unicode keysym range.
Keysym char_keysym(char32_t c) {
    if (c == U'\t') return kTab;
    if (c == U'\n' || c == U'\r') return kReturn;
    if ((c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xff)) return c;
    return 0x01000000 + c;
}

Keysym key_keysym(const Key& key) {
    if (const auto* named = std::get_if<NamedKey>(&key)) return named_keysym(*named);
    return char_keysym(std::get<char32_t>(key));
}

std::vector<char32_t> decode_utf8(std::string_view s) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < s.size();) {
        const auto lead = static_cast<unsigned char>(s[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        char32_t c = length == 1 ? lead : lead & (0x7F >> length);
        for (std::size_t k = 1; k < length && i + k < s.size(); ++k) {
            c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        }
        out.push_back(c);
        i += length;
    }
    return out;
}

struct KeyEvent {
    std::uint8_t type;  // XCB_KEY_PRESS or XCB_KEY_RELEASE
    std::uint8_t keycode;
};

class XTestSession final : public platform::InputSession {
  public:
    explicit XTestSession(std::unique_ptr<XcbConnection> x) : x_(std::move(x)) {}

    ~XTestSession() override {
        for (auto it = held_.rbegin(); it != held_.rend(); ++it) {
            fake(XCB_KEY_RELEASE, *it);
        }
        held_.clear();
        if (!session_bindings_.empty()) {
            (void)sync();
            std::this_thread::sleep_for(kKeymapSettle);
            for (const auto& [keysym, keycode] : session_bindings_)
                (void)bind(keycode, kNoSymbol);
        }
        (void)sync();
    }

    std::expected<void, std::string> move_pointer(std::int32_t x, std::int32_t y) override {
        auto monitor = x_->primary_monitor();
        if (!monitor) return std::unexpected(monitor.error().detail);
        const std::int64_t ax = std::int64_t{monitor->x} + x;
        const std::int64_t ay = std::int64_t{monitor->y} + y;
        const auto clamp16 = [](std::int64_t v) {
            return static_cast<int16_t>(std::clamp<std::int64_t>(v, INT16_MIN, INT16_MAX));
        };
        fake(XCB_MOTION_NOTIFY, 0, x_->root(), clamp16(ax), clamp16(ay));
        return sync();
    }

    std::expected<void, std::string> click(platform::MouseButton button) override {
        const std::uint8_t b = button == platform::MouseButton::Left ? kButtonLeft : kButtonRight;
        fake(XCB_BUTTON_PRESS, b);
        fake(XCB_BUTTON_RELEASE, b);
        return sync();
    }

    std::expected<void, std::string> scroll(std::int32_t notches) override {
        const std::uint8_t b = notches > 0 ? kWheelDown : kWheelUp;
        for (std::int32_t i = 0; i < std::abs(notches); ++i) {
            fake(XCB_BUTTON_PRESS, b);
            fake(XCB_BUTTON_RELEASE, b);
        }
        return sync();
    }

    std::expected<void, std::string> press(const Key& key) override {
        auto keycode = held_keycode(key);
        if (!keycode) return std::unexpected(std::move(keycode).error());
        fake(XCB_KEY_PRESS, *keycode);
        held_.push_back(*keycode);
        return sync();
    }

    std::expected<void, std::string> release(const Key& key) override {
        auto keycode = held_keycode(key);
        if (!keycode) return std::unexpected(std::move(keycode).error());
        fake(XCB_KEY_RELEASE, *keycode);
        if (auto it = std::find(held_.rbegin(), held_.rend(), *keycode); it != held_.rend()) {
            held_.erase(std::next(it).base());
        }
        return sync();
    }

    std::expected<void, std::string> type_text(std::string_view text) override {
        if (auto loaded = load_keymap(); !loaded) return loaded;
        auto shift = find_keycode(kShiftL);
        std::vector<KeyEvent> events;
        std::vector<std::pair<Keysym, std::uint8_t>> batch;  // bindings not yet sent
        std::vector<std::uint8_t> spares = spare_keycodes();
        std::size_t spares_used = 0;
        // Sends what is queued; the temporary bindings must stay until the client has read the
        // keys, hence one settle wait per batch.
        auto flush = [&]() -> std::expected<void, std::string> {
            for (const auto& [keysym, keycode] : batch) {
                if (auto ok = bind(keycode, keysym); !ok) return ok;
            }
            for (const auto& e : events)
                fake(e.type, e.keycode);
            events.clear();
            if (auto ok = sync(); !ok) return ok;
            if (!batch.empty()) {
                std::this_thread::sleep_for(kKeymapSettle);
                spares_used = std::max(spares_used, batch.size());
            }
            // The next batch may give these keycodes other characters.
            for (const auto& binding : batch)
                forget(binding.second);
            batch.clear();
            return {};
        };
        auto tap = [&](std::uint8_t keycode) {
            events.push_back({XCB_KEY_PRESS, keycode});
            events.push_back({XCB_KEY_RELEASE, keycode});
        };
        for (char32_t c : decode_utf8(text)) {
            const Keysym keysym = char_keysym(c);
            if (auto found = find_keycode(keysym)) {
                const bool needs_shift = found->second && shift;
                if (needs_shift) events.push_back({XCB_KEY_PRESS, shift->first});
                tap(found->first);
                if (needs_shift) events.push_back({XCB_KEY_RELEASE, shift->first});
                continue;
            }
            auto bound = std::find_if(batch.begin(), batch.end(),
                                      [&](const auto& b) { return b.first == keysym; });
            if (bound != batch.end()) {
                tap(bound->second);
                continue;
            }
            if (spares.empty()) return std::unexpected("no spare keycode to type with");
            if (batch.size() == spares.size()) {
                if (auto ok = flush(); !ok) return ok;
            }
            batch.emplace_back(keysym, spares[batch.size()]);
            tap(batch.back().second);
        }
        if (auto ok = flush(); !ok) return ok;
        if (spares_used > 0) {
            for (std::size_t i = 0; i < spares_used; ++i)
                (void)bind(spares[i], kNoSymbol);
            return sync();
        }
        return {};
    }

  private:
    void fake(std::uint8_t type, std::uint8_t detail, xcb_window_t root = XCB_NONE, int16_t x = 0,
              int16_t y = 0) {
        cookies_.push_back(
            xcb_test_fake_input_checked(x_->get(), type, detail, XCB_CURRENT_TIME, root, x, y, 0));
    }

    // Waits until the server has handled every request sent, and reports the first error.
    std::expected<void, std::string> sync() {
        xcb_flush(x_->get());
        std::string first_error;
        for (auto cookie : cookies_) {
            if (xcb_generic_error_t* error = xcb_request_check(x_->get(), cookie)) {
                if (first_error.empty()) first_error = xcb_error_text(*error);
                std::free(error);
            }
        }
        cookies_.clear();
        if (x_->broken()) return std::unexpected("the connection to the X display was lost");
        if (!first_error.empty()) return std::unexpected(std::move(first_error));
        return {};
    }

    std::expected<void, std::string> load_keymap() {
        if (!keymap_.empty()) return {};
        const xcb_setup_t* setup = xcb_get_setup(x_->get());
        min_keycode_ = setup->min_keycode;
        const int count = setup->max_keycode - setup->min_keycode + 1;
        xcb_generic_error_t* error = nullptr;
        XcbReply<xcb_get_keyboard_mapping_reply_t> reply(xcb_get_keyboard_mapping_reply(
            x_->get(),
            xcb_get_keyboard_mapping(x_->get(), min_keycode_, static_cast<uint8_t>(count)),
            &error));
        if (!reply) {
            std::string text = error != nullptr ? xcb_error_text(*error) : "connection lost";
            std::free(error);
            return std::unexpected(fmt::format("cannot read the keyboard map: {}", text));
        }
        per_keycode_ = reply->keysyms_per_keycode;
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply.get());
        keymap_.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(reply.get()));
        return {};
    }

    // The keycode that gives the keysym in the first group, and whether it needs Shift.
    std::optional<std::pair<std::uint8_t, bool>> find_keycode(Keysym keysym) const {
        if (per_keycode_ == 0) return std::nullopt;
        const std::size_t columns = std::min<std::size_t>(per_keycode_, 2);
        for (std::size_t column = 0; column < columns; ++column) {
            for (std::size_t i = 0; i + column < keymap_.size(); i += per_keycode_) {
                if (keymap_[i + column] == keysym) {
                    return std::pair{static_cast<std::uint8_t>(min_keycode_ + i / per_keycode_),
                                     column == 1};
                }
            }
        }
        return std::nullopt;
    }

    // Keycodes with no symbol at all, free for temporary bindings.
    std::vector<std::uint8_t> spare_keycodes() const {
        std::vector<std::uint8_t> spares;
        for (std::size_t i = 0; per_keycode_ != 0 && i < keymap_.size(); i += per_keycode_) {
            const bool empty =
                std::all_of(keymap_.begin() + static_cast<std::ptrdiff_t>(i),
                            keymap_.begin() + static_cast<std::ptrdiff_t>(i + per_keycode_),
                            [](Keysym s) { return s == kNoSymbol; });
            if (empty) spares.push_back(static_cast<std::uint8_t>(min_keycode_ + i / per_keycode_));
        }
        return spares;
    }

    // Gives `keycode` the keysym on every level (kNoSymbol clears it); our copy follows.
    std::expected<void, std::string> bind(std::uint8_t keycode, Keysym keysym) {
        std::vector<xcb_keysym_t> syms(per_keycode_, kNoSymbol);
        if (keysym != kNoSymbol)
            std::fill_n(syms.begin(), std::min<std::size_t>(2, syms.size()), keysym);
        cookies_.push_back(
            xcb_change_keyboard_mapping_checked(x_->get(), 1, keycode, per_keycode_, syms.data()));
        const std::size_t at = static_cast<std::size_t>(keycode - min_keycode_) * per_keycode_;
        std::copy(syms.begin(), syms.end(), keymap_.begin() + static_cast<std::ptrdiff_t>(at));
        return {};
    }

    // Drops a binding from our copy of the map only (the server's is rebound or restored later).
    void forget(std::uint8_t keycode) {
        const std::size_t at = static_cast<std::size_t>(keycode - min_keycode_) * per_keycode_;
        std::fill_n(keymap_.begin() + static_cast<std::ptrdiff_t>(at), per_keycode_, kNoSymbol);
    }

    // The keycode of a key that is pressed or released on its own; a character that no key gives
    // is bound to a spare keycode for the rest of the session.
    std::expected<std::uint8_t, std::string> held_keycode(const Key& key) {
        if (auto loaded = load_keymap(); !loaded) return std::unexpected(loaded.error());
        const Keysym keysym = key_keysym(key);
        if (auto found = find_keycode(keysym)) return found->first;
        auto spares = spare_keycodes();
        if (spares.empty()) return std::unexpected("no spare keycode for the key");
        if (auto ok = bind(spares.front(), keysym); !ok) return std::unexpected(ok.error());
        if (auto ok = sync(); !ok) return std::unexpected(ok.error());
        std::this_thread::sleep_for(kKeymapSettle);
        session_bindings_.emplace_back(keysym, spares.front());
        return spares.front();
    }

    std::unique_ptr<XcbConnection> x_;
    std::vector<xcb_void_cookie_t> cookies_;
    std::vector<Keysym> keymap_;
    std::uint8_t min_keycode_ = 0;
    std::uint8_t per_keycode_ = 0;
    std::vector<std::uint8_t> held_;
    std::vector<std::pair<Keysym, std::uint8_t>> session_bindings_;
};

class XTestInput final : public platform::InputDevice {
  public:
    std::expected<std::unique_ptr<platform::InputSession>, std::string> new_session() override {
        auto x = XcbConnection::open();
        if (!x) return std::unexpected(std::move(x).error());
        const xcb_query_extension_reply_t* ext = xcb_get_extension_data((*x)->get(), &xcb_test_id);
        if (ext == nullptr || ext->present == 0) {
            return std::unexpected("the X display has no XTest extension");
        }
        return std::make_unique<XTestSession>(std::move(*x));
    }
};

}  // namespace

std::unique_ptr<platform::InputDevice> make_xtest_input() {
    return std::make_unique<XTestInput>();
}

}  // namespace yelt::platform_linux

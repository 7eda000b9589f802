#include "platform/linux/xtest_input.hpp"

#include <xcb/xtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "common/log.hpp"
#include "platform/linux/client_catch_up.hpp"
#include "platform/linux/keyboard_map.hpp"
#include "platform/linux/temporary_keys.hpp"
#include "platform/linux/xcb_connection.hpp"

namespace yelt::platform_linux {
namespace {

using platform::Key;
using platform::NamedKey;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
constexpr Keysym kShiftL = 0xffe1;
constexpr Keysym kTab = 0xff09;
constexpr Keysym kReturn = 0xff0d;
constexpr std::uint8_t kButtonLeft = 1;
constexpr std::uint8_t kButtonRight = 3;
constexpr std::uint8_t kWheelUp = 4;
constexpr std::uint8_t kWheelDown = 5;
// How long temporary bindings stay unused before the map is restored.
constexpr auto kLinger = 5s;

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

// Drops from the record the bindings that the server no longer has (someone else changed them).
void forget_changed(TemporaryKeys::Bindings& bindings, const KeyboardMap& map) {
    std::erase_if(bindings,
                  [&](const auto& b) { return !map.holds_only(b.first, b.second.keysym); });
}

// The keycodes free for temporary bindings: those with no symbol and those we bound.
std::vector<std::uint8_t> spare_keycodes(const TemporaryKeys::Bindings& bindings,
                                         const KeyboardMap& map) {
    std::vector<std::uint8_t> spares = map.empty_keycodes();
    for (const auto& binding : bindings)
        spares.push_back(binding.first);
    std::sort(spares.begin(), spares.end());
    return spares;
}

// The keycode to bind next: a free one, else the one used longest ago; never one already used
// by the batch being prepared or held down.
std::optional<std::uint8_t> pick_keycode(const TemporaryKeys::Bindings& bindings,
                                         const std::vector<std::uint8_t>& spares,
                                         const std::set<std::uint8_t>& in_batch) {
    std::optional<std::uint8_t> oldest;
    for (std::uint8_t keycode : spares) {
        if (in_batch.contains(keycode)) continue;
        const auto it = bindings.find(keycode);
        if (it == bindings.end()) return keycode;
        if (it->second.held > 0) continue;
        if (!oldest || it->second.last_used < bindings.at(*oldest).last_used) oldest = keycode;
    }
    return oldest;
}

std::optional<std::uint8_t> bound_keycode(const TemporaryKeys::Bindings& bindings, Keysym keysym) {
    for (const auto& [keycode, binding] : bindings) {
        if (binding.keysym == keysym) return keycode;
    }
    return std::nullopt;
}

// Gives the recorded keycodes back their empty map, where they still hold what we bound.
void restore_keymap(const TemporaryKeys::Bindings& bindings, Clock::time_point last_used) {
    auto x = XcbConnection::open();
    if (!x) return;
    ClientCatchUp(**x).wait(last_used);
    auto map = KeyboardMap::load((*x)->get());
    if (!map) return;
    std::vector<std::pair<std::uint8_t, Keysym>> clear;
    for (const auto& [keycode, binding] : bindings) {
        if (map->holds_only(keycode, binding.keysym)) clear.emplace_back(keycode, kNoSymbol);
    }
    for (auto cookie : map->bind((*x)->get(), clear)) {
        if (xcb_generic_error_t* error = xcb_request_check((*x)->get(), cookie)) {
            log::warn("input", "cannot restore the keyboard map",
                      {log::text("error", xcb_error_text(*error))});
            std::free(error);
        }
    }
}

class XTestSession final : public platform::InputSession {
  public:
    XTestSession(std::unique_ptr<XcbConnection> x, std::shared_ptr<TemporaryKeys> keys)
        : x_(std::move(x)), keys_(std::move(keys)) {}

    ~XTestSession() override {
        for (auto it = held_.rbegin(); it != held_.rend(); ++it) {
            fake(XCB_KEY_RELEASE, *it);
        }
        if (!held_.empty()) (void)delivered(held_);
        held_.clear();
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
        std::vector<std::uint8_t> released{*keycode};
        if (auto it = std::find(held_.rbegin(), held_.rend(), *keycode); it != held_.rend()) {
            held_.erase(std::next(it).base());
            released.push_back(*keycode);  // once for this lookup, once for the press
        }
        return delivered(released);
    }

    // Characters missing from the map are bound to spare keycodes, all in one change of the map
    // when they fit. When they do not, the keycode used longest ago is given the next character,
    // and only once the focused client has handled the presses that used it.
    std::expected<void, std::string> type_text(std::string_view text) override {
        auto lock = keys_->lock();
        auto loaded = KeyboardMap::load(x_->get());
        if (!loaded) return std::unexpected(std::move(loaded).error());
        KeyboardMap& map = *loaded;
        auto& bindings = keys_->bindings();
        forget_changed(bindings, map);
        const std::vector<std::uint8_t> spares = spare_keycodes(bindings, map);
        const auto shift = map.find(kShiftL);
        const ClientCatchUp catch_up(*x_);

        std::vector<KeyEvent> events;
        std::vector<std::pair<std::uint8_t, Keysym>> changes;
        std::set<std::uint8_t> in_batch;               // temporary keycodes this batch presses
        std::optional<Clock::time_point> rebound_use;  // latest use of a keycode given anew
        auto flush = [&]() -> std::expected<void, std::string> {
            if (!changes.empty()) {
                if (rebound_use) catch_up.wait(*rebound_use);
                for (auto cookie : map.bind(x_->get(), changes))
                    cookies_.push_back(cookie);
            }
            for (const auto& e : events)
                fake(e.type, e.keycode);
            auto sent = sync();
            const bool through = sent && server_round_trips(*x_);
            const auto now = Clock::now();
            for (std::uint8_t keycode : in_batch)
                bindings[keycode].last_used = now;
            keys_->changed();
            events.clear();
            changes.clear();
            in_batch.clear();
            rebound_use.reset();
            if (!sent) return sent;
            if (!through) return std::unexpected("the connection to the X display was lost");
            return {};
        };
        auto tap = [&](std::uint8_t keycode) {
            events.push_back({XCB_KEY_PRESS, keycode});
            events.push_back({XCB_KEY_RELEASE, keycode});
        };
        for (char32_t c : decode_utf8(text)) {
            const Keysym keysym = char_keysym(c);
            if (auto bound = bound_keycode(bindings, keysym)) {
                tap(*bound);
                in_batch.insert(*bound);
                continue;
            }
            // Our own bindings are looked up in the record above: the map may hold one that the
            // batch being prepared gives another character.
            if (auto found = map.find(keysym); found && !bindings.contains(found->first)) {
                const bool needs_shift = found->second && shift;
                if (needs_shift) events.push_back({XCB_KEY_PRESS, shift->first});
                tap(found->first);
                if (needs_shift) events.push_back({XCB_KEY_RELEASE, shift->first});
                continue;
            }
            auto keycode = pick_keycode(bindings, spares, in_batch);
            if (!keycode && !in_batch.empty()) {
                if (auto ok = flush(); !ok) return ok;
                keycode = pick_keycode(bindings, spares, in_batch);
            }
            if (!keycode) return std::unexpected("no spare keycode to type with");
            auto& binding = bindings[*keycode];
            if (binding.keysym != kNoSymbol) {
                rebound_use = std::max(rebound_use.value_or(binding.last_used), binding.last_used);
            }
            binding.keysym = keysym;
            changes.emplace_back(*keycode, keysym);
            tap(*keycode);
            in_batch.insert(*keycode);
        }
        return flush();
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

    // Sends the releases queued and notes that these temporary keycodes are no longer held.
    std::expected<void, std::string> delivered(const std::vector<std::uint8_t>& released) {
        auto sent = sync();
        const bool through = sent && server_round_trips(*x_);
        auto lock = keys_->lock();
        const auto now = Clock::now();
        for (std::uint8_t keycode : released) {
            if (auto it = keys_->bindings().find(keycode); it != keys_->bindings().end()) {
                it->second.held = std::max(0, it->second.held - 1);
                it->second.last_used = now;
            }
        }
        keys_->changed();
        if (!sent) return sent;
        if (!through) return std::unexpected("the connection to the X display was lost");
        return {};
    }

    // The keycode of a key that is pressed or released on its own; a character that no key gives
    // is bound to a spare keycode, which stays held (never rebound) until its release.
    std::expected<std::uint8_t, std::string> held_keycode(const Key& key) {
        auto lock = keys_->lock();
        auto map = KeyboardMap::load(x_->get());
        if (!map) return std::unexpected(std::move(map).error());
        auto& bindings = keys_->bindings();
        forget_changed(bindings, *map);
        const Keysym keysym = key_keysym(key);
        if (auto bound = bound_keycode(bindings, keysym)) {
            ++bindings[*bound].held;
            return *bound;
        }
        if (auto found = map->find(keysym)) return found->first;
        auto keycode = pick_keycode(bindings, spare_keycodes(bindings, *map), {});
        if (!keycode) return std::unexpected("no spare keycode for the key");
        auto& binding = bindings[*keycode];
        if (binding.keysym != kNoSymbol) ClientCatchUp(*x_).wait(binding.last_used);
        for (auto cookie : map->bind(x_->get(), {{*keycode, keysym}}))
            cookies_.push_back(cookie);
        if (auto ok = sync(); !ok) {
            bindings.erase(*keycode);
            return std::unexpected(ok.error());
        }
        binding = {keysym, Clock::now(), 1};
        return *keycode;
    }

    std::unique_ptr<XcbConnection> x_;
    std::shared_ptr<TemporaryKeys> keys_;
    std::vector<xcb_void_cookie_t> cookies_;
    std::vector<std::uint8_t> held_;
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
        return std::make_unique<XTestSession>(std::move(*x), keys_);
    }

  private:
    // Shared with the sessions; the map is restored when the device goes, at the program's end.
    std::shared_ptr<TemporaryKeys> keys_ = std::make_shared<TemporaryKeys>(restore_keymap, kLinger);
};

}  // namespace

std::unique_ptr<platform::InputDevice> make_xtest_input() {
    return std::make_unique<XTestInput>();
}

}  // namespace yelt::platform_linux

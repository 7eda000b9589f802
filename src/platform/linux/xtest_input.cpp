#include "platform/linux/xtest_input.hpp"

// The keyboard extension's header names a field `explicit`, a C++ keyword.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#include <xcb/xtest.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "common/log.hpp"
#include "common/utf8.hpp"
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
    for (const utf8::Decoded& c : utf8::Chars(s))
        out.push_back(c.code_point);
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

// The connection the sessions of one input device share (a session borrows it for its action),
// with what is read through it and kept until the server announces a change.
struct InputLink {
    std::unique_ptr<XcbConnection> x;
    // A second connection with the keyboard extension enabled, for the lock state: enabling it
    // on `x` would stop the plain notices of keyboard map changes that the cached map relies on.
    std::unique_ptr<XcbConnection> xkb;
    std::optional<KeyboardMap> map;
    std::uint64_t map_generation = 0;

    std::expected<void, std::string> open() {
        if (x && !x->broken()) return {};
        map.reset();
        auto opened = XcbConnection::open();
        if (!opened) return std::unexpected(std::move(opened).error());
        const xcb_query_extension_reply_t* ext =
            xcb_get_extension_data((*opened)->get(), &xcb_test_id);
        if (ext == nullptr || ext->present == 0) {
            return std::unexpected("the X display has no XTest extension");
        }
        x = std::move(*opened);
        return {};
    }

    // The keyboard map, read again only after the server announced a change.
    std::expected<KeyboardMap*, std::string> keyboard_map() {
        const std::uint64_t generation = x->keyboard_generation();
        if (map && map_generation == generation) return &*map;
        return reload_map(generation);
    }
    // The keyboard map as the server has it now.
    std::expected<KeyboardMap*, std::string> fresh_keyboard_map() {
        return reload_map(x->keyboard_generation());
    }

    // The connection for the lock state; nullptr when the server has no keyboard extension.
    XcbConnection* xkb_connection() {
        if (xkb && !xkb->broken()) return xkb.get();
        xkb.reset();
        auto opened = XcbConnection::open();
        if (!opened) return nullptr;
        xcb_connection_t* c = (*opened)->get();
        const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_xkb_id);
        if (ext == nullptr || ext->present == 0) return nullptr;
        XcbReply<xcb_xkb_use_extension_reply_t> used(xcb_xkb_use_extension_reply(
            c, xcb_xkb_use_extension(c, XCB_XKB_MAJOR_VERSION, XCB_XKB_MINOR_VERSION), nullptr));
        if (!used || used->supported == 0) return nullptr;
        xkb = std::move(*opened);
        return xkb.get();
    }

  private:
    std::expected<KeyboardMap*, std::string> reload_map(std::uint64_t generation) {
        auto loaded = KeyboardMap::load(x->get());
        if (!loaded) return std::unexpected(std::move(loaded).error());
        map = std::move(*loaded);
        map_generation = generation;
        return &*map;
    }
};

// The keyboard's lock state (Caps Lock, Num Lock, a locked layout group), cleared for typing so
// that every key gives the symbol of its level in the first group, and put back afterwards.
class ClearedLocks {
  public:
    // Clears the locks and latches; does nothing on a server without the keyboard extension.
    explicit ClearedLocks(InputLink& link) : c_(link.xkb_connection()) {
        if (c_ == nullptr) return;
        XcbReply<xcb_xkb_get_state_reply_t> state(xcb_xkb_get_state_reply(
            c_->get(), xcb_xkb_get_state(c_->get(), XCB_XKB_ID_USE_CORE_KBD), nullptr));
        if (!state) return;
        locked_mods_ = state->lockedMods;
        locked_group_ = state->lockedGroup;
        if (state->lockedMods == 0 && state->lockedGroup == 0 && state->latchedMods == 0 &&
            state->latchedGroup == 0) {
            return;
        }
        set(0, 0, true);
        changed_ = true;
    }
    ~ClearedLocks() {
        if (changed_) set(locked_mods_, locked_group_, false);
    }
    ClearedLocks(const ClearedLocks&) = delete;
    ClearedLocks& operator=(const ClearedLocks&) = delete;

  private:
    void set(std::uint8_t mods, std::uint8_t group, bool clear_latches) {
        const std::uint8_t latches = clear_latches ? 0xff : 0;
        std::free(xcb_request_check(c_->get(), xcb_xkb_latch_lock_state_checked(
                                                   c_->get(), XCB_XKB_ID_USE_CORE_KBD, 0xff, mods,
                                                   1, group, latches, clear_latches ? 1 : 0, 0)));
    }

    XcbConnection* c_;
    std::uint8_t locked_mods_ = 0;
    std::uint8_t locked_group_ = 0;
    bool changed_ = false;
};

class XTestSession final : public platform::InputSession {
  public:
    // `lock` holds the device's link while the session uses it; a session that could not have it
    // brings its own (`own`).
    XTestSession(std::unique_lock<std::mutex> lock, InputLink* link, std::unique_ptr<InputLink> own,
                 std::shared_ptr<TemporaryKeys> keys)
        : lock_(std::move(lock)),
          own_(std::move(own)),
          link_(own_ ? own_.get() : link),
          x_(link_->x.get()),
          keys_(std::move(keys)) {}

    ~XTestSession() override {
        for (auto it = held_.rbegin(); it != held_.rend(); ++it) {
            fake(XCB_KEY_RELEASE, *it);
        }
        if (!held_.empty()) (void)delivered(held_);
        held_.clear();
        (void)sync();
    }

    std::expected<void, std::string> move_pointer(std::int32_t x, std::int32_t y) override {
        if (auto moved = queue_motion(x, y); !moved) return moved;
        return sync();
    }

    std::expected<void, std::string> click(platform::MouseButton button) override {
        queue_click(button);
        return sync();
    }

    // One round trip for the move and every click: the move's request is checked on its own so
    // that its failure is told apart.
    std::expected<void, ClickFailure> move_and_click(std::int32_t x, std::int32_t y,
                                                     platform::MouseButton button,
                                                     std::uint32_t count) override {
        if (auto moved = queue_motion(x, y); !moved) {
            return std::unexpected(ClickFailure{true, std::move(moved).error()});
        }
        std::vector<xcb_void_cookie_t> motion = std::move(cookies_);
        cookies_.clear();
        for (std::uint32_t i = 0; i < count; ++i)
            queue_click(button);
        xcb_flush(x_->get());
        if (auto error = first_error(motion)) {
            cookies_.clear();  // a failed move clicks nowhere: what followed is not reported
            return std::unexpected(ClickFailure{true, std::move(*error)});
        }
        if (auto clicked = sync(); !clicked) {
            return std::unexpected(ClickFailure{false, std::move(clicked).error()});
        }
        return {};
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

    std::expected<void, std::string> tap(const Key& key) override {
        auto keycode = held_keycode(key);
        if (!keycode) return std::unexpected(std::move(keycode).error());
        fake(XCB_KEY_PRESS, *keycode);
        fake(XCB_KEY_RELEASE, *keycode);
        return delivered({*keycode});
    }

    // Characters missing from the map are bound to spare keycodes, all in one change of the map
    // when they fit. When they do not, the keycode used longest ago is given the next character,
    // and only once the focused client has handled the presses that used it. The text arrives as
    // written whatever the keyboard's state: locks are cleared and modifier keys held down are
    // let go meanwhile, then put back.
    std::expected<void, std::string> type_text(std::string_view text) override {
        auto lock = keys_->lock();
        auto loaded = link_->fresh_keyboard_map();
        if (!loaded) return std::unexpected(std::move(loaded).error());
        KeyboardMap& map = **loaded;
        auto& bindings = keys_->bindings();
        forget_changed(bindings, map);
        const std::vector<std::uint8_t> spares = spare_keycodes(bindings, map);
        const auto shift = map.find(kShiftL);
        const ClientCatchUp catch_up(*x_);
        const ClearedLocks locks(*link_);
        const std::vector<std::uint8_t> let_go = release_held_modifiers();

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
        auto tap_keycode = [&](std::uint8_t keycode) {
            events.push_back({XCB_KEY_PRESS, keycode});
            events.push_back({XCB_KEY_RELEASE, keycode});
        };
        auto type_all = [&]() -> std::expected<void, std::string> {
            const std::vector<char32_t> chars = decode_utf8(text);
            for (std::size_t i = 0; i < chars.size(); ++i) {
                const char32_t c = chars[i];
                // A line break written as carriage return and line feed is one Return.
                if (c == U'\r' && i + 1 < chars.size() && chars[i + 1] == U'\n') continue;
                const Keysym keysym = char_keysym(c);
                if (auto bound = bound_keycode(bindings, keysym)) {
                    tap_keycode(*bound);
                    in_batch.insert(*bound);
                    continue;
                }
                // Our own bindings are looked up in the record above: the map may hold one that
                // the batch being prepared gives another character.
                if (auto found = map.find(keysym); found && !bindings.contains(found->first)) {
                    const bool needs_shift = found->second && shift;
                    if (needs_shift) events.push_back({XCB_KEY_PRESS, shift->first});
                    tap_keycode(found->first);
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
                    rebound_use =
                        std::max(rebound_use.value_or(binding.last_used), binding.last_used);
                }
                binding.keysym = keysym;
                changes.emplace_back(*keycode, keysym);
                tap_keycode(*keycode);
                in_batch.insert(*keycode);
            }
            return flush();
        };
        auto typed = type_all();
        // The modifier keys go down again before the locks come back (when `locks` ends).
        for (std::uint8_t keycode : let_go)
            fake(XCB_KEY_PRESS, keycode);
        if (!let_go.empty()) {
            auto pressed = sync();
            if (typed && !pressed) typed = pressed;
        }
        return typed;
    }

  private:
    void fake(std::uint8_t type, std::uint8_t detail, xcb_window_t root = XCB_NONE, int16_t x = 0,
              int16_t y = 0) {
        cookies_.push_back(
            xcb_test_fake_input_checked(x_->get(), type, detail, XCB_CURRENT_TIME, root, x, y, 0));
    }

    // Queues the move to a pixel of the primary monitor (its layout is cached by the connection).
    std::expected<void, std::string> queue_motion(std::int32_t x, std::int32_t y) {
        auto monitor = x_->primary_monitor();
        if (!monitor) return std::unexpected(monitor.error().detail);
        const std::int64_t ax = std::int64_t{monitor->x} + x;
        const std::int64_t ay = std::int64_t{monitor->y} + y;
        const auto clamp16 = [](std::int64_t v) {
            return static_cast<int16_t>(std::clamp<std::int64_t>(v, INT16_MIN, INT16_MAX));
        };
        fake(XCB_MOTION_NOTIFY, 0, x_->root(), clamp16(ax), clamp16(ay));
        return {};
    }

    void queue_click(platform::MouseButton button) {
        const std::uint8_t b = button == platform::MouseButton::Left ? kButtonLeft : kButtonRight;
        fake(XCB_BUTTON_PRESS, b);
        fake(XCB_BUTTON_RELEASE, b);
    }

    // The first error among these requests (all checked, each freed), after one round trip.
    std::optional<std::string> first_error(const std::vector<xcb_void_cookie_t>& cookies) {
        std::optional<std::string> first;
        for (auto cookie : cookies) {
            if (xcb_generic_error_t* error = xcb_request_check(x_->get(), cookie)) {
                if (!first) first = xcb_error_text(*error);
                std::free(error);
            }
        }
        return first;
    }

    // Waits until the server has handled every request sent, and reports the first error.
    std::expected<void, std::string> sync() {
        xcb_flush(x_->get());
        auto error = first_error(cookies_);
        cookies_.clear();
        if (x_->broken()) return std::unexpected("the connection to the X display was lost");
        if (error) return std::unexpected(std::move(*error));
        return {};
    }

    // Lets go of the modifier keys that are down (held by the user, not by this session), so that
    // they do not change what the typed keys give; returns them, to be pressed again.
    std::vector<std::uint8_t> release_held_modifiers() {
        xcb_connection_t* c = x_->get();
        auto keys_cookie = xcb_query_keymap(c);
        auto mods_cookie = xcb_get_modifier_mapping(c);
        XcbReply<xcb_query_keymap_reply_t> down(xcb_query_keymap_reply(c, keys_cookie, nullptr));
        XcbReply<xcb_get_modifier_mapping_reply_t> mods(
            xcb_get_modifier_mapping_reply(c, mods_cookie, nullptr));
        std::vector<std::uint8_t> let_go;
        if (!down || !mods) return let_go;
        const xcb_keycode_t* keycodes = xcb_get_modifier_mapping_keycodes(mods.get());
        const int count = xcb_get_modifier_mapping_keycodes_length(mods.get());
        for (int i = 0; i < count; ++i) {
            const std::uint8_t keycode = keycodes[i];
            const bool is_down = keycode != 0 && (down->keys[keycode / 8] >> (keycode % 8)) & 1;
            if (!is_down || std::find(held_.begin(), held_.end(), keycode) != held_.end() ||
                std::find(let_go.begin(), let_go.end(), keycode) != let_go.end()) {
                continue;
            }
            let_go.push_back(keycode);
            fake(XCB_KEY_RELEASE, keycode);
        }
        if (!let_go.empty()) (void)sync();
        return let_go;
    }

    // Sends the key events queued; for keycodes that are temporary bindings, notes that they are
    // no longer held and when the client got them.
    std::expected<void, std::string> delivered(const std::vector<std::uint8_t>& released) {
        auto sent = sync();
        auto lock = keys_->lock();
        auto& bindings = keys_->bindings();
        const bool temporary = std::any_of(released.begin(), released.end(),
                                           [&](std::uint8_t k) { return bindings.contains(k); });
        if (!temporary) return sent;
        const bool through = sent && server_round_trips(*x_);
        const auto now = Clock::now();
        for (std::uint8_t keycode : released) {
            if (auto it = bindings.find(keycode); it != bindings.end()) {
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
        auto loaded = link_->keyboard_map();
        if (!loaded) return std::unexpected(std::move(loaded).error());
        KeyboardMap& map = **loaded;
        auto& bindings = keys_->bindings();
        forget_changed(bindings, map);
        const Keysym keysym = key_keysym(key);
        if (auto bound = bound_keycode(bindings, keysym)) {
            ++bindings[*bound].held;
            return *bound;
        }
        if (auto found = map.find(keysym)) return found->first;
        auto keycode = pick_keycode(bindings, spare_keycodes(bindings, map), {});
        if (!keycode) return std::unexpected("no spare keycode for the key");
        auto& binding = bindings[*keycode];
        if (binding.keysym != kNoSymbol) ClientCatchUp(*x_).wait(binding.last_used);
        for (auto cookie : map.bind(x_->get(), {{*keycode, keysym}}))
            cookies_.push_back(cookie);
        if (auto ok = sync(); !ok) {
            bindings.erase(*keycode);
            return std::unexpected(ok.error());
        }
        binding = {keysym, Clock::now(), 1};
        return *keycode;
    }

    std::unique_lock<std::mutex> lock_;
    std::unique_ptr<InputLink> own_;
    InputLink* link_;
    XcbConnection* x_;
    std::shared_ptr<TemporaryKeys> keys_;
    std::vector<xcb_void_cookie_t> cookies_;
    std::vector<std::uint8_t> held_;
};

class XTestInput final : public platform::InputDevice {
  public:
    // Sessions take turns on one connection; one opened while another still runs (on another
    // thread, or nested) gets a connection of its own.
    std::expected<std::unique_ptr<platform::InputSession>, std::string> new_session() override {
        std::unique_lock lock(mutex_, std::try_to_lock);
        if (lock.owns_lock()) {
            if (auto opened = link_.open(); !opened) return std::unexpected(opened.error());
            return std::make_unique<XTestSession>(std::move(lock), &link_, nullptr, keys_);
        }
        auto own = std::make_unique<InputLink>();
        if (auto opened = own->open(); !opened) return std::unexpected(opened.error());
        return std::make_unique<XTestSession>(std::unique_lock<std::mutex>{}, nullptr,
                                              std::move(own), keys_);
    }

  private:
    // Shared with the sessions; the map is restored when the device goes, at the program's end.
    std::shared_ptr<TemporaryKeys> keys_ = std::make_shared<TemporaryKeys>(restore_keymap, kLinger);
    std::mutex mutex_;
    InputLink link_;
};

}  // namespace

std::unique_ptr<platform::InputDevice> make_xtest_input() {
    return std::make_unique<XTestInput>();
}

}  // namespace yelt::platform_linux

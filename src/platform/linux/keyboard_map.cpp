/*
 * Keeps a copy of the X server's core keyboard map as one flat array, with a row of per_keycode_
 * keysyms for each keycode from min_keycode_ up. The row for keycode k starts at (k -
 * min_keycode_) * per_keycode_. load fills the copy once from the server, and find, empty_keycodes
 * and holds_only only read it. bind changes the server and writes the same rows into the copy, so
 * later lookups agree with the server without reloading.
 */
#include "platform/linux/keyboard_map.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "platform/linux/xcb_connection.hpp"

namespace yelt::platform_linux {

std::expected<KeyboardMap, std::string> KeyboardMap::load(xcb_connection_t* c) {
    const xcb_setup_t* setup = xcb_get_setup(c);
    // Asks for every keycode the server reports, so the reply covers the whole range: min 8 and
    // max 255 give 248 rows.
    const int count = setup->max_keycode - setup->min_keycode + 1;
    xcb_generic_error_t* error = nullptr;
    XcbReply<xcb_get_keyboard_mapping_reply_t> reply(xcb_get_keyboard_mapping_reply(
        c, xcb_get_keyboard_mapping(c, setup->min_keycode, static_cast<uint8_t>(count)), &error));
    if (!reply) {
        std::string text = take_error_text(error);
        return std::unexpected(fmt::format("cannot read the keyboard map: {}", text));
    }
    KeyboardMap map;
    map.min_keycode_ = setup->min_keycode;
    map.per_keycode_ = reply->keysyms_per_keycode;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply.get());
    map.syms_.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(reply.get()));
    return map;
}

std::optional<std::pair<std::uint8_t, bool>> KeyboardMap::find(Keysym keysym) const {
    if (per_keycode_ == 0) return std::nullopt;
    // Only columns 0 and 1, the plain and Shift levels of the first group, are searched. All of
    // column 0 is scanned first, so a key that gives the keysym without Shift beats one that needs
    // it.
    const std::size_t columns = std::min<std::size_t>(per_keycode_, 2);
    for (std::size_t column = 0; column < columns; ++column) {
        for (std::size_t i = 0; i + column < syms_.size(); i += per_keycode_) {
            if (syms_[i + column] == keysym) {
                // With per_keycode_ 4 and min_keycode_ 8, a match at i 20 in column 1 gives
                // keycode 8 + 20/4 = 13, with Shift.
                return std::pair{static_cast<std::uint8_t>(min_keycode_ + i / per_keycode_),
                                 column == 1};
            }
        }
    }
    return std::nullopt;
}

std::vector<std::uint8_t> KeyboardMap::empty_keycodes() const {
    std::vector<std::uint8_t> keycodes;
    // The bound leaves out a trailing partial row.
    for (std::size_t i = 0; per_keycode_ != 0 && i + per_keycode_ <= syms_.size();
         i += per_keycode_) {
        const auto row = syms_.begin() + static_cast<std::ptrdiff_t>(i);
        if (std::all_of(row, row + per_keycode_, [](Keysym s) { return s == kNoSymbol; })) {
            keycodes.push_back(static_cast<std::uint8_t>(min_keycode_ + i / per_keycode_));
        }
    }
    return keycodes;
}

bool KeyboardMap::holds_only(std::uint8_t keycode, Keysym keysym) const {
    const std::size_t at = static_cast<std::size_t>(keycode - min_keycode_) * per_keycode_;
    // at is computed before this check, so any keycode below min_keycode_ or past the end of the
    // copy is turned away here before the row is read.
    if (keycode < min_keycode_ || per_keycode_ == 0 || at + per_keycode_ > syms_.size()) {
        return false;
    }
    const auto row = syms_.begin() + static_cast<std::ptrdiff_t>(at);
    // The server may report a one-level key with its symbol once or on both levels.
    return row[0] == keysym &&
           std::all_of(row, row + per_keycode_, [&](Keysym s) { return s == keysym || s == 0; });
}

std::vector<xcb_void_cookie_t> KeyboardMap::bind(
    xcb_connection_t* c, std::vector<std::pair<std::uint8_t, Keysym>> bindings) {
    std::vector<xcb_void_cookie_t> cookies;
    if (per_keycode_ == 0) return cookies;
    std::sort(bindings.begin(), bindings.end());
    for (std::size_t first = 0; first < bindings.size();) {
        std::size_t end = first + 1;
        // Sorted keycodes split into runs of consecutive values: 200, 201, 202 and 210 make two
        // requests, of three rows and one row.
        while (end < bindings.size() && bindings[end].first == bindings[end - 1].first + 1)
            ++end;
        std::vector<xcb_keysym_t> rows;
        for (std::size_t k = first; k < end; ++k) {
            std::vector<xcb_keysym_t> row(per_keycode_, kNoSymbol);
            if (bindings[k].second != kNoSymbol) {
                // Filling the first two levels makes the keysym come out with or without Shift,
                // and the other levels stay kNoSymbol, the shape holds_only accepts.
                std::fill_n(row.begin(), std::min<std::size_t>(2, row.size()), bindings[k].second);
            }
            const std::size_t at =
                static_cast<std::size_t>(bindings[k].first - min_keycode_) * per_keycode_;
            // The copy is changed at once, before the cookies show whether the server took the
            // request.
            std::copy(row.begin(), row.end(), syms_.begin() + static_cast<std::ptrdiff_t>(at));
            rows.insert(rows.end(), row.begin(), row.end());
        }
        cookies.push_back(
            xcb_change_keyboard_mapping_checked(c, static_cast<std::uint8_t>(end - first),
                                                bindings[first].first, per_keycode_, rows.data()));
        first = end;
    }
    return cookies;
}

}  // namespace yelt::platform_linux

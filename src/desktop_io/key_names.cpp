/*
 * Turns a hotkey key name into a platform key. The name is lowered in ASCII only, then looked up
 * in a fixed alias table, and otherwise accepted when it is exactly one Unicode character.
 */
#include "desktop_io/key_names.hpp"

#include <array>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "common/utf8.hpp"

namespace yelt::desktop_io {
namespace {

using platform::NamedKey;

// Several spellings lead to one key ("win", "cmd", "meta" all give Super). Entries must be
// lowercase, because the input is lowered before it is compared.
constexpr std::pair<std::string_view, NamedKey> kNames[] = {
    {"ctrl", NamedKey::Control},  {"control", NamedKey::Control},
    {"alt", NamedKey::Alt},       {"shift", NamedKey::Shift},
    {"win", NamedKey::Super},     {"windows", NamedKey::Super},
    {"cmd", NamedKey::Super},     {"meta", NamedKey::Super},
    {"super", NamedKey::Super},   {"enter", NamedKey::Enter},
    {"return", NamedKey::Enter},  {"esc", NamedKey::Escape},
    {"escape", NamedKey::Escape}, {"tab", NamedKey::Tab},
    {"space", NamedKey::Space},   {"backspace", NamedKey::Backspace},
    {"del", NamedKey::Delete},    {"delete", NamedKey::Delete},
    {"home", NamedKey::Home},     {"end", NamedKey::End},
    {"pageup", NamedKey::PageUp}, {"pagedown", NamedKey::PageDown},
    {"up", NamedKey::Up},         {"down", NamedKey::Down},
    {"left", NamedKey::Left},     {"right", NamedKey::Right},
    {"f1", NamedKey::F1},         {"f2", NamedKey::F2},
    {"f3", NamedKey::F3},         {"f4", NamedKey::F4},
    {"f5", NamedKey::F5},         {"f6", NamedKey::F6},
    {"f7", NamedKey::F7},         {"f8", NamedKey::F8},
    {"f9", NamedKey::F9},         {"f10", NamedKey::F10},
    {"f11", NamedKey::F11},       {"f12", NamedKey::F12},
};

// The single Unicode scalar value that makes up `s`, if it is exactly one.
std::optional<char32_t> single_char(std::string_view s) {
    if (s.empty()) return std::nullopt;
    const utf8::Decoded c = utf8::decode(s, 0);
    // A name such as "ab" decodes 'a' with length 1, which is not the whole string, so it is
    // refused; a name that is not valid UTF-8 is refused too.
    if (!c.valid || c.length != s.size()) return std::nullopt;
    return c.code_point;
}

}  // namespace

std::expected<platform::Key, std::string> parse_key_name(std::string_view name) {
    std::string lower(name);
    for (char& c : lower) {
        // Only A–Z are folded, so "F5" becomes "f5"; bytes of multibyte UTF-8 characters are left
        // as they are.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (const auto& [key_name, key] : kNames) {
        if (key_name == lower) return key;
    }
    // Tried after the table, so a one-letter name comes back lowered: "Q" gives the key for 'q'.
    if (auto c = single_char(lower)) return *c;
    // Quotes `name` as given, not the lowered copy.
    return std::unexpected(fmt::format("unknown hotkey key '{}'", name));
}

}  // namespace yelt::desktop_io

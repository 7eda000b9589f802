/*
 * Checks parse_key_name both ways: accepted spellings, with names matched in any case along with
 * their aliases and single characters, must map to the expected key, and rejected input must give
 * an error that quotes it unchanged.
 */
#include "desktop_io/key_names.hpp"

#include <gtest/gtest.h>

namespace yelt::desktop_io {
namespace {

using platform::Key;
using platform::NamedKey;

TEST(ParseKeyName, NamesAndCharacters) {
    // A single character becomes its lower-case code point, so "A" and "a" both give U'a';
    // multi-byte UTF-8 characters count as one.
    const std::vector<std::pair<std::string, Key>> cases = {
        {"CTRL", NamedKey::Control},
        {"Ctrl", NamedKey::Control},
        {"control", NamedKey::Control},
        {"Win", NamedKey::Super},
        {"super", NamedKey::Super},
        {"cmd", NamedKey::Super},
        {"PageDown", NamedKey::PageDown},
        {"pageup", NamedKey::PageUp},
        {"Return", NamedKey::Enter},
        {"esc", NamedKey::Escape},
        {"del", NamedKey::Delete},
        {"F9", NamedKey::F9},
        {"f12", NamedKey::F12},
        {"a", U'a'},
        {"A", U'a'},
        {"1", U'1'},
        {"Ä", U'Ä'},
        {"😀", U'😀'},
        {" ", U' '},
    };
    for (const auto& [name, key] : cases) {
        auto parsed = parse_key_name(name);
        ASSERT_TRUE(parsed) << name;
        EXPECT_EQ(*parsed, key) << name;
    }
}

TEST(ParseKeyName, UnknownNamesKeepTheirSpelling) {
    // Covers function keys out of range, a leading space, the empty string, a word that is not a
    // name, two letters and a lone UTF-8 lead byte.
    for (std::string name : {"f13", "f0", " ctrl", "", "Foo", "ab", "\xC3"}) {
        auto parsed = parse_key_name(name);
        ASSERT_FALSE(parsed) << name;
        EXPECT_EQ(parsed.error(), "unknown hotkey key '" + name + "'");
    }
}

}  // namespace
}  // namespace yelt::desktop_io

#include "common/text.hpp"

#include <gtest/gtest.h>

namespace yelt::text {
namespace {

TEST(Text, TrimRemovesUnicodeWhiteSpaceOnly) {
    EXPECT_EQ(trim("  \t\n hello \r\n"), "hello");
    EXPECT_EQ(trim("\u00a0\u2003x y\u3000"), "x y");
    EXPECT_EQ(trim("\u200bx"), "\u200bx");  // zero-width space is not White_Space
    EXPECT_EQ(trim(""), "");
    EXPECT_EQ(trim(" \u2028 "), "");
}

TEST(Text, LowerCasingIsFullUnicode) {
    EXPECT_EQ(to_lower("Hello WORLD"), "hello world");
    EXPECT_EQ(to_lower("ΣΑΣ"), "σας");
    EXPECT_EQ(to_lower("İ"), "i\u0307");
    EXPECT_EQ(to_lower("ÄÖÜ"), "äöü");
}

TEST(Text, CutCountsCharactersNotBytes) {
    EXPECT_EQ(cut_chars("héllo", 2), "hé");
    EXPECT_EQ(cut_chars("ab", 5), "ab");
    EXPECT_EQ(cut_chars("😀😀😀", 1), "😀");
    EXPECT_EQ(char_count("😀é"), 2u);
}

TEST(Text, Utf8ValidityAndRepair) {
    EXPECT_TRUE(is_valid_utf8("héllo"));
    EXPECT_FALSE(
        is_valid_utf8("a\xff"
                      "b"));
    EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // a surrogate
    EXPECT_EQ(to_valid_utf8("a\xff"
                            "b"),
              "a\uFFFDb");
}

// ASCII runs are checked eight bytes at a time: a broken or a whole sequence is judged at any
// offset of a long text.
TEST(Text, Utf8ValidityAtEveryPlaceOfALongText) {
    for (std::size_t at = 0; at <= 24; ++at) {
        const std::string before(at, 'a');
        const std::string after(24 - at, 'b');
        EXPECT_TRUE(is_valid_utf8(before + "é€😀" + after)) << at;
        EXPECT_FALSE(is_valid_utf8(before + "\xff" + after)) << at;
        EXPECT_FALSE(is_valid_utf8(before + "\xc3" + after)) << at;  // cut short
    }
    EXPECT_FALSE(is_valid_utf8(std::string(30, 'a') + "\xe2\x82"));
}

TEST(Text, DebugQuoteEscapes) {
    EXPECT_EQ(debug_quote("a\"b\\c\n\x1b"), R"("a\"b\\c\n\u{1b}")");
}

}  // namespace
}  // namespace yelt::text

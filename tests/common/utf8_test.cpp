#include "common/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/escape.hpp"

namespace yelt {
namespace {

// Each ill-formed sequence counts as its longest well-formed start, as ICU and the browsers do:
// the repair of a text then gives the same number of U+FFFD everywhere.
TEST(Utf8, DecodesWellFormedAndMeasuresIllFormedSequences) {
    struct Case {
        std::string bytes;
        char32_t code_point;
        std::size_t length;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"A", U'A', 1, true},
        {"\xc3\xa9", U'é', 2, true},
        {"\xe2\x82\xac", U'€', 3, true},
        {"\xf0\x9f\x98\x80", U'😀', 4, true},
        {"\xf4\x8f\xbf\xbf", U'\U0010FFFF', 4, true},
        {"\x80", utf8::kReplacement, 1, false},              // a lone continuation byte
        {"\xc0\xaf", utf8::kReplacement, 1, false},          // overlong lead
        {"\xe0\x80\xaf", utf8::kReplacement, 1, false},      // overlong three-byte form
        {"\xed\xa0\x80", utf8::kReplacement, 1, false},      // a surrogate
        {"\xf4\x90\x80\x80", utf8::kReplacement, 1, false},  // above U+10FFFF
        {"\xe2\x82", utf8::kReplacement, 2, false},          // cut short
        {"\xf0\x9f\x98"
         "A",
         utf8::kReplacement, 3, false},
    };
    for (const Case& c : cases) {
        const utf8::Decoded d = utf8::decode(c.bytes, 0);
        EXPECT_EQ(d.code_point, c.code_point) << testing::PrintToString(c.bytes);
        EXPECT_EQ(d.length, c.length) << testing::PrintToString(c.bytes);
        EXPECT_EQ(d.valid, c.valid) << testing::PrintToString(c.bytes);
    }
}

TEST(Utf8, IteratesAndEncodesEveryRange) {
    std::string text;
    const std::vector<char32_t> written = {U'a',  0x7f,   0x80,    0x7ff,
                                           0x800, 0xffff, 0x10000, 0x10ffff};
    for (char32_t c : written)
        utf8::append(text, c);
    std::vector<char32_t> read;
    for (const utf8::Decoded& d : utf8::Chars(text)) {
        EXPECT_TRUE(d.valid);
        read.push_back(d.code_point);
    }
    EXPECT_EQ(read, written);
}

TEST(Utf8, CutsOnCharacterBoundaries) {
    EXPECT_EQ(utf8::cut_bytes("h\xc3\xa9llo", 2), "h");
    EXPECT_EQ(utf8::cut_bytes("h\xc3\xa9llo", 3), "h\xc3\xa9");
    EXPECT_EQ(utf8::cut_bytes("\xf0\x9f\x98\x80", 3), "");
    EXPECT_EQ(utf8::cut_bytes("a\x80\x80\x80\x80\x80", 4),
              "a\x80\x80\x80");  // not UTF-8: cut at max
}

// The three forms of the one escaper: a JSON string, a log line, the quoted debug form.
TEST(Escape, EachFormEscapesWhatItsReaderNeeds) {
    const std::string text =
        std::string("q\" b\\ n\n t\t z") + '\0' + " b\b del\x7f c1\xc2\x85 e\xc3\xa9";
    struct Case {
        unsigned flags;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {text::kEscapeQuotes | text::kEscapeJson,
         "q\\\" b\\\\ n\\n t\\t z\\u0000 b\\b del\x7f c1\xc2\x85 e\xc3\xa9"},
        {text::kEscapeQuotes, "q\\\" b\\\\ n\\n t\\t z\\0 b\\u{8} del\\u{7f} c1\xc2\x85 e\xc3\xa9"},
        {text::kEscapeC1, "q\" b\\ n\\n t\\t z\\0 b\\u{8} del\\u{7f} c1\\u{85} e\xc3\xa9"},
    };
    for (const Case& c : cases) {
        std::string out = "<";
        text::append_escaped(out, text, c.flags);
        EXPECT_EQ(out, "<" + c.expected) << c.flags;
        // The eight-byte fast path must decide the same wherever the byte falls.
        for (std::size_t pad = 1; pad < 9; ++pad) {
            std::string padded;
            text::append_escaped(padded, std::string(pad, 'x') + text, c.flags);
            EXPECT_EQ(padded, std::string(pad, 'x') + c.expected) << c.flags << " pad " << pad;
        }
    }
}

}  // namespace
}  // namespace yelt

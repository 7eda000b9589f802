#pragma once
// The one UTF-8 decoder and encoder: every reader, writer and cutter of text goes through these, so
// that what counts as a character (and as a broken one) is decided in one place.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace yelt::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

// Whether `byte` continues a sequence (10xxxxxx) rather than starting one.
[[nodiscard]] constexpr bool is_continuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

// One decoded character. An ill-formed sequence has `valid` false and `length` covering its longest
// well-formed start (at least one byte), as Unicode recommends; it counts as one U+FFFD.
struct Decoded {
    char32_t code_point = kReplacement;
    std::size_t length = 1;
    bool valid = false;
};

// Decodes the character that starts at `s[i]` (`i` < s.size()).
[[nodiscard]] constexpr Decoded decode(std::string_view s, std::size_t i) {
    const auto lead = static_cast<unsigned char>(s[i]);
    if (lead < 0x80) return {lead, 1, true};
    std::size_t length = 0;
    unsigned lo = 0x80;  // the range of the second byte; later ones are always 0x80..0xBF
    unsigned hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) lo = 0xA0;  // no overlong forms
        if (lead == 0xED) hi = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) lo = 0x90;  // no overlong forms
        if (lead == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return {};
    }
    char32_t c = lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
        if (i + k >= s.size()) return {kReplacement, k, false};
        const auto byte = static_cast<unsigned char>(s[i + k]);
        if (byte < lo || byte > hi) return {kReplacement, k, false};
        lo = 0x80;
        hi = 0xBF;
        c = (c << 6) | (byte & 0x3F);
    }
    return {c, length, true};
}

// The characters of a text in order, each as `Decoded` (an ill-formed sequence as one U+FFFD):
// `for (const utf8::Decoded& d : utf8::Chars(s))`.
class Chars {
  public:
    explicit constexpr Chars(std::string_view s) : s_(s) {}

    class iterator {
      public:
        constexpr iterator(std::string_view s, std::size_t i) : s_(s), i_(i) {
            if (i_ < s_.size()) current_ = decode(s_, i_);
        }
        constexpr const Decoded& operator*() const { return current_; }
        constexpr const Decoded* operator->() const { return &current_; }
        // Byte offset of the current character.
        [[nodiscard]] constexpr std::size_t offset() const { return i_; }
        constexpr iterator& operator++() {
            i_ += current_.length;
            if (i_ < s_.size()) current_ = decode(s_, i_);
            return *this;
        }
        constexpr bool operator==(const iterator& other) const { return i_ == other.i_; }

      private:
        std::string_view s_;
        std::size_t i_;
        Decoded current_;
    };

    [[nodiscard]] constexpr iterator begin() const { return {s_, 0}; }
    [[nodiscard]] constexpr iterator end() const { return {s_, s_.size()}; }

  private:
    std::string_view s_;
};

// Appends a code point (at most U+10FFFF, never a lone surrogate) as UTF-8.
inline void append(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The first bytes of `s`, at most `max`, not ending inside a character: a cut inside one moves
// back to its start. Bytes that are not UTF-8 there (more than three continuation bytes) are cut
// at `max` rather than searched back to nothing.
[[nodiscard]] constexpr std::string_view cut_bytes(std::string_view s, std::size_t max) {
    if (s.size() <= max) return s;
    const auto continues = [&](std::size_t i) {
        return is_continuation(static_cast<unsigned char>(s[i]));
    };
    std::size_t end = max;
    while (end > 0 && max - end < 3 && continues(end))
        --end;
    if (continues(end)) end = max;
    return s.substr(0, end);
}

}  // namespace yelt::utf8

/*
 * Escapes text for quoting or one-line output. append_escaped uses the three flag bits to pick one
 * of eight instantiations of append_escaped_as, so the flag tests inside the loop are settled at
 * compile time. Each instantiation copies runs of plain bytes with one append per run. It skips
 * eight bytes at a time whenever word_needs_escaping finds none that could need an escape, and
 * writes each escape either as a fixed form or through append_code.
 */
#include "common/escape.hpp"

#include <cstdint>
#include <cstring>

namespace yelt::text {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

constexpr bool has_zero_byte(std::uint64_t v) {
    // The borrow test: subtracting 1 from each byte sets the high bit of a zero byte, and & ~v
    // drops bytes whose high bit was already set.
    return ((v - kOnes) & ~v & kHighs) != 0;
}

// Whether any of the eight bytes of `word` may need escaping under `Flags`. Never wrong when it
// says no, which is all the caller relies on.
template <unsigned Flags>
bool word_needs_escaping(std::uint64_t word) {
    // The same test with 0x20 flags bytes below 0x20; XOR with a repeated character turns every
    // byte equal to it into zero.
    bool maybe = ((word - kOnes * 0x20) & ~word & kHighs) != 0 ||  // a byte below 0x20
                 has_zero_byte(word ^ (kOnes * '"')) || has_zero_byte(word ^ (kOnes * '\\'));
    if constexpr ((Flags & kEscapeJson) == 0) maybe = maybe || has_zero_byte(word ^ (kOnes * 0x7f));
    // In UTF-8 a C1 control is 0xc2 followed by 0x80..0x9f, so stopping at any 0xc2 is enough.
    if constexpr ((Flags & kEscapeC1) != 0) maybe = maybe || has_zero_byte(word ^ (kOnes * 0xc2));
    return maybe;
}

void append_code(std::string& out, unsigned code, unsigned flags) {
    if (flags & kEscapeJson) {
        out += "\\u00";
        out += kHex[code >> 4];
        out += kHex[code & 0xf];
        return;
    }
    out += "\\u{";
    if (code >= 0x10) out += kHex[code >> 4];
    out += kHex[code & 0xf];
    out += '}';
}

template <unsigned Flags>
void append_escaped_as(std::string& out, std::string_view s) {
    std::size_t run = 0;  // start of the pending run of bytes copied as they are
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Long runs that need no escaping (base64 data, plain words) pass eight bytes at a time.
        while (s.size() - i >= sizeof(std::uint64_t)) {
            std::uint64_t word = 0;
            std::memcpy(&word, s.data() + i, sizeof word);
            if (word_needs_escaping<Flags>(word)) break;
            i += sizeof word;
        }
        // The word loop can reach the end, and then the pending run is flushed after the loop.
        if (i == s.size()) break;
        const auto c = static_cast<unsigned char>(s[i]);
        const char* form = nullptr;
        switch (c) {
            case '\n':
                form = "\\n";
                break;
            case '\r':
                form = "\\r";
                break;
            case '\t':
                form = "\\t";
                break;
            case '"':
                form = (Flags & kEscapeQuotes) ? "\\\"" : nullptr;
                break;
            case '\\':
                form = (Flags & kEscapeQuotes) ? "\\\\" : nullptr;
                break;
            case '\0':
                form = (Flags & kEscapeJson) ? nullptr : "\\0";
                break;
            case '\b':
                form = (Flags & kEscapeJson) ? "\\b" : nullptr;
                break;
            case '\f':
                form = (Flags & kEscapeJson) ? "\\f" : nullptr;
                break;
            default:
                break;
        }
        const bool control = c < 0x20 || (c == 0x7f && (Flags & kEscapeJson) == 0);
        const bool c1 = (Flags & kEscapeC1) && c == 0xc2 && i + 1 < s.size() &&
                        static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(s[i + 1]) <= 0x9f;
        if (!form && !control && !c1) continue;
        out.append(s.data() + run, i - run);
        if (form) {
            out += form;
        } else if (c1) {
            append_code(out, static_cast<unsigned char>(s[++i]), Flags);  // U+0080..U+009F
        } else {
            append_code(out, c, Flags);
        }
        run = i + 1;
    }
    out.append(s.data() + run, s.size() - run);
}

}  // namespace

void append_escaped(std::string& out, std::string_view s, unsigned flags) {
    using Escaper = void (*)(std::string&, std::string_view);
    static constexpr Escaper kByFlags[] = {
        &append_escaped_as<0>, &append_escaped_as<1>, &append_escaped_as<2>, &append_escaped_as<3>,
        &append_escaped_as<4>, &append_escaped_as<5>, &append_escaped_as<6>, &append_escaped_as<7>,
    };
    // Bits above the three flags are ignored.
    kByFlags[flags & 7U](out, s);
}

}  // namespace yelt::text

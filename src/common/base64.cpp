#include "common/base64.hpp"

#include <sodium.h>

#include <array>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#define YELT_BASE64_WIDE 1
#include <immintrin.h>
#else
#define YELT_BASE64_WIDE 0
#endif

namespace yelt::base64 {
namespace {

constexpr std::string_view kStandardAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Every 12-bit value mapped to its two output characters, so that three input bytes take two
// look-ups instead of four.
using PairTable = std::array<char, 2 * 4096>;

constexpr PairTable make_pair_table(std::string_view alphabet) {
    PairTable table{};
    for (std::size_t i = 0; i < 4096; ++i) {
        table[2 * i] = alphabet[i >> 6];
        table[2 * i + 1] = alphabet[i & 63];
    }
    return table;
}

constexpr PairTable kStandardPairs = make_pair_table(kStandardAlphabet);
constexpr PairTable kUrlPairs = make_pair_table(kUrlAlphabet);

// Writes the encoded form to `dst`, which has room for it.
void encode_to(const std::uint8_t* in, std::size_t size, std::string_view alphabet,
               const PairTable& pairs, bool pad, char* dst) {
    const std::size_t whole = size / 3;
    const std::size_t rest = size % 3;
    const std::uint8_t* src = in;
    for (std::size_t i = 0; i < whole; ++i) {
        const std::uint32_t v =
            (std::uint32_t{src[0]} << 16) | (std::uint32_t{src[1]} << 8) | src[2];
        std::memcpy(dst, &pairs[2 * (v >> 12)], 2);
        std::memcpy(dst + 2, &pairs[2 * (v & 0xfff)], 2);
        src += 3;
        dst += 4;
    }
    if (rest != 0) {
        const std::uint32_t v =
            (std::uint32_t{src[0]} << 16) | (rest == 2 ? std::uint32_t{src[1]} << 8 : 0);
        *dst++ = alphabet[v >> 18];
        *dst++ = alphabet[(v >> 12) & 63];
        if (rest == 2) *dst++ = alphabet[(v >> 6) & 63];
        if (pad) {
            if (rest == 1) *dst++ = '=';
            *dst++ = '=';
        }
    }
}

std::string encode_with(const std::uint8_t* in, std::size_t size, std::string_view alphabet,
                        const PairTable& pairs, bool pad) {
    const std::size_t rest = size % 3;
    const std::size_t out_size = 4 * (size / 3) + (rest == 0 ? 0 : (pad ? 4 : rest + 1));
    std::string out;
    out.resize_and_overwrite(out_size, [&](char* dst, std::size_t) {
        encode_to(in, size, alphabet, pairs, pad, dst);
        return out_size;
    });
    return out;
}

std::expected<std::vector<std::uint8_t>, std::string> decode_with(std::string_view text,
                                                                  int variant) {
    // libsodium's decoder takes bytes above 0x7F for alphabet characters, which would give one key
    // several texts. The test looks at every byte alike, so a secret's timing tells nothing.
    unsigned char high = 0;
    for (char c : text)
        high |= static_cast<unsigned char>(c);
    if (high & 0x80) return std::unexpected(std::string(kInvalid));
    std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
    std::size_t written = 0;
    // No characters to ignore and no end pointer: libsodium then refuses white space, wrong or
    // missing padding, non-zero leftover bits and anything after the encoded data.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &written,
                          nullptr, variant) != 0)
        return std::unexpected(std::string(kInvalid));
    out.resize(written);
    return out;
}

// Each character's six bits already shifted into place for its position in a group of four; a
// character outside the alphabet sets bit 24, which no valid group reaches.
struct DecodeTables {
    std::array<std::uint32_t, 256> at[4];
};

constexpr std::uint32_t kBadChar = 1u << 24;

constexpr DecodeTables make_decode_tables() {
    DecodeTables t{};
    for (int pos = 0; pos < 4; ++pos) {
        for (auto& e : t.at[pos])
            e = kBadChar;
        for (std::size_t i = 0; i < kStandardAlphabet.size(); ++i) {
            const auto c = static_cast<unsigned char>(kStandardAlphabet[i]);
            t.at[pos][c] = static_cast<std::uint32_t>(i) << (6 * (3 - pos));
        }
    }
    return t;
}

constexpr DecodeTables kDecode = make_decode_tables();

std::uint32_t group(const unsigned char* s) {
    return kDecode.at[0][s[0]] | kDecode.at[1][s[1]] | kDecode.at[2][s[2]] | kDecode.at[3][s[3]];
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Decodes `text` from character `done` on (a multiple of four, short of the last group), the
// bytes of the characters before it being in `out` already. The rules of decode(): whole groups
// of four; one or two "=" only to end a last group of three or two characters; the bits those
// leave over must be zero. The size is a multiple of four.
std::optional<std::size_t> decode_rest(std::string_view text, std::size_t done, std::uint8_t* out) {
    const std::size_t size = text.size();
    if (size == 0) return std::size_t{0};
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t pad = s[size - 1] != '=' ? 0 : s[size - 2] != '=' ? 1 : 2;
    const std::size_t whole = size / 4 - (pad != 0 ? 1 : 0);
    std::uint32_t bad = 0;
    std::uint8_t* dst = out + done / 4 * 3;
    s += done;
    for (std::size_t i = done / 4; i < whole; ++i, s += 4, dst += 3) {
        const std::uint32_t v = group(s);
        bad |= v;
        dst[0] = static_cast<std::uint8_t>(v >> 16);
        dst[1] = static_cast<std::uint8_t>(v >> 8);
        dst[2] = static_cast<std::uint8_t>(v);
    }
    if (pad != 0) {
        const std::uint32_t v =
            kDecode.at[0][s[0]] | kDecode.at[1][s[1]] | (pad == 1 ? kDecode.at[2][s[2]] : 0);
        bad |= v;
        // The leftover bits of the last character must be zero.
        if ((v & (pad == 1 ? 0xffu : 0xffffu)) != 0) return std::nullopt;
        *dst++ = static_cast<std::uint8_t>(v >> 16);
        if (pad == 1) *dst++ = static_cast<std::uint8_t>(v >> 8);
    }
    if (bad & kBadChar) return std::nullopt;
    return static_cast<std::size_t>(dst - out);
}

#if YELT_BASE64_WIDE
// 32 characters at a time with AVX2: each character is classified by its two halves through two
// 16-entry tables (a character outside the alphabet, "=" included, hits a common bit in both),
// turned into its six bits by adding an offset picked by its upper half, and the four six-bit
// values of each group are packed into three bytes. Stops before the first block that holds
// anything but alphabet characters, and while fewer than 48 characters remain, so that the last
// group (which may be padded) is left to decode_rest and each 32-byte store stays inside the
// output, whose last 8 bytes of every store are written again by the next block. Returns how many
// characters it decoded.
__attribute__((target("avx2"))) std::size_t wide_prefix(const unsigned char* s, std::size_t size,
                                                        std::uint8_t* out) {
    const __m256i lut_lo =
        _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                         0x1B, 0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                         0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
    const __m256i lut_hi =
        _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                         0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08,
                         0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
    const __m256i lut_roll =
        _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4,
                         -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m256i mask_2f = _mm256_set1_epi8(0x2f);
    const __m256i pack_pairs = _mm256_set1_epi32(0x01400140);
    const __m256i pack_quads = _mm256_set1_epi32(0x00011000);
    const __m256i order = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,
                                           2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
    std::size_t done = 0;
    while (size - done >= 48) {
        __m256i chars = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + done));
        const __m256i hi_nibbles = _mm256_and_si256(_mm256_srli_epi32(chars, 4), mask_2f);
        const __m256i lo_nibbles = _mm256_and_si256(chars, mask_2f);
        const __m256i hi = _mm256_shuffle_epi8(lut_hi, hi_nibbles);
        const __m256i lo = _mm256_shuffle_epi8(lut_lo, lo_nibbles);
        if (!_mm256_testz_si256(lo, hi)) break;
        const __m256i is_slash = _mm256_cmpeq_epi8(chars, mask_2f);
        const __m256i roll = _mm256_shuffle_epi8(lut_roll, _mm256_add_epi8(is_slash, hi_nibbles));
        chars = _mm256_add_epi8(chars, roll);
        const __m256i pairs = _mm256_maddubs_epi16(chars, pack_pairs);
        __m256i bytes = _mm256_madd_epi16(pairs, pack_quads);
        bytes = _mm256_shuffle_epi8(bytes, order);
        bytes = _mm256_permutevar8x32_epi32(bytes, lanes);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + done / 4 * 3), bytes);
        done += 32;
    }
    return done;
}

bool wide_decoder_here() {
    // The processor is asked once; the library's CPU data is set up first, as a caller during
    // static initialisation could come before it.
    static const bool here = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
    return here;
}
#else
bool wide_decoder_here() {
    return false;
}
#endif

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
    return encode_with(bytes.data(), bytes.size(), kStandardAlphabet, kStandardPairs, true);
}

void encode_into(std::span<const std::uint8_t> bytes, char* out) {
    encode_to(bytes.data(), bytes.size(), kStandardAlphabet, kStandardPairs, true, out);
}

std::string encode(std::string_view bytes) {
    return encode(as_bytes(bytes));
}

std::string encode_url(std::span<const std::uint8_t> bytes) {
    return encode_with(bytes.data(), bytes.size(), kUrlAlphabet, kUrlPairs, false);
}

std::string encode_url(std::string_view bytes) {
    return encode_url(as_bytes(bytes));
}

std::expected<std::vector<std::uint8_t>, std::string> decode(std::string_view text) {
    return decode_with(text, sodium_base64_VARIANT_ORIGINAL);
}

std::optional<std::size_t> decode_public(std::string_view text, std::uint8_t* out) {
    return wide_decoder_here() ? detail::decode_public_wide(text, out)
                               : detail::decode_public_portable(text, out);
}

namespace detail {

std::optional<std::size_t> decode_public_portable(std::string_view text, std::uint8_t* out) {
    if (text.size() % 4 != 0) return std::nullopt;
    return decode_rest(text, 0, out);
}

bool has_wide_decoder() {
    return wide_decoder_here();
}

std::optional<std::size_t> decode_public_wide(std::string_view text, std::uint8_t* out) {
    if (text.size() % 4 != 0) return std::nullopt;
#if YELT_BASE64_WIDE
    const std::size_t done =
        wide_prefix(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out);
    return decode_rest(text, done, out);
#else
    return decode_rest(text, 0, out);
#endif
}

}  // namespace detail

std::expected<std::vector<std::uint8_t>, std::string> decode_public(std::string_view text) {
    std::vector<std::uint8_t> out;
    if (!decode_public_append(text, out)) return std::unexpected(std::string(kInvalid));
    return out;
}

bool decode_public_append(std::string_view text, std::vector<std::uint8_t>& out) {
    const std::size_t old = out.size();
    out.resize(old + decoded_capacity(text.size()));
    auto n = decode_public(text, out.data() + old);
    out.resize(n ? old + *n : old);
    return n.has_value();
}

std::expected<std::vector<std::uint8_t>, std::string> decode_url(std::string_view text) {
    return decode_with(text, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

}  // namespace yelt::base64

#include "common/base64.hpp"

#include <sodium.h>

#include <array>
#include <cstring>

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

std::string encode_with(const std::uint8_t* in, std::size_t size, std::string_view alphabet,
                        const PairTable& pairs, bool pad) {
    const std::size_t whole = size / 3;
    const std::size_t rest = size % 3;
    const std::size_t out_size = 4 * whole + (rest == 0 ? 0 : (pad ? 4 : rest + 1));
    std::string out;
    out.resize_and_overwrite(out_size, [&](char* dst, std::size_t) {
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
        return out_size;
    });
    return out;
}

std::expected<std::vector<std::uint8_t>, std::string> decode_with(std::string_view text,
                                                                  int variant) {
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

std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
    return encode_with(bytes.data(), bytes.size(), kStandardAlphabet, kStandardPairs, true);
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

std::expected<std::vector<std::uint8_t>, std::string> decode_url(std::string_view text) {
    return decode_with(text, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

}  // namespace yelt::base64

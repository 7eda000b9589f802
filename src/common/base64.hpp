#pragma once
// Base64 in the two forms the program uses: the standard alphabet with "=" padding, and the
// URL-safe alphabet without padding. Encoding is a table encoder (it carries screenshots and file
// chunks); decoding is strict, so every byte string has exactly one accepted text.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace yelt::base64 {

inline constexpr std::string_view kInvalid = "invalid base64";

// Standard alphabet ("+", "/"), padded with "=" to a multiple of four characters.
[[nodiscard]] std::string encode(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::string encode(std::string_view bytes);

// The standard form written to `out`, which takes encoded_size(bytes.size()) characters.
[[nodiscard]] constexpr std::size_t encoded_size(std::size_t byte_count) {
    return (byte_count + 2) / 3 * 4;
}
void encode_into(std::span<const std::uint8_t> bytes, char* out);

// URL-safe alphabet ("-", "_"), no padding.
[[nodiscard]] std::string encode_url(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::string encode_url(std::string_view bytes);

// Strict decoding: the padding must be exactly what the length requires, the bits left over in the
// last character must be zero, and nothing outside the alphabet (white space included) is accepted.
// The error is kInvalid.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> decode(std::string_view text);

// The same rules and results as decode(), by table look-up: fast, but its timing depends on the
// text, so it is only for public data (nonces, ciphertext, file pieces); secrets go through
// decode(). Writes at most decoded_capacity(text.size()) bytes to `out` and returns how many, or
// nothing when the text is refused.
[[nodiscard]] constexpr std::size_t decoded_capacity(std::size_t text_size) {
    return text_size / 4 * 3;
}
[[nodiscard]] std::optional<std::size_t> decode_public(std::string_view text, std::uint8_t* out);
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> decode_public(
    std::string_view text);
// Appends the decoded bytes to `out`; false (and `out` as it was) when the text is refused.
[[nodiscard]] bool decode_public_append(std::string_view text, std::vector<std::uint8_t>& out);

// The two decoders behind decode_public, for the tests and the fuzzer that hold them to each
// other: the portable one, and one that decodes 32 characters at a time with AVX2, which
// decode_public takes when the processor has it (elsewhere it is the portable one).
namespace detail {
[[nodiscard]] std::optional<std::size_t> decode_public_portable(std::string_view text,
                                                                std::uint8_t* out);
[[nodiscard]] bool has_wide_decoder();
[[nodiscard]] std::optional<std::size_t> decode_public_wide(std::string_view text,
                                                            std::uint8_t* out);
}  // namespace detail

// The same rules for the URL-safe alphabet, where any "=" is refused.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> decode_url(
    std::string_view text);

}  // namespace yelt::base64

#pragma once
// Base64 in the two forms the program uses: the standard alphabet with "=" padding, and the
// URL-safe alphabet without padding. Encoding is a table encoder (it carries screenshots and file
// chunks); decoding is strict, so every byte string has exactly one accepted text.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace yelt::base64 {

inline constexpr std::string_view kInvalid = "invalid base64";

// Standard alphabet ("+", "/"), padded with "=" to a multiple of four characters.
[[nodiscard]] std::string encode(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::string encode(std::string_view bytes);

// URL-safe alphabet ("-", "_"), no padding.
[[nodiscard]] std::string encode_url(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::string encode_url(std::string_view bytes);

// Strict decoding: the padding must be exactly what the length requires, the bits left over in the
// last character must be zero, and nothing outside the alphabet (white space included) is accepted.
// The error is kInvalid.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> decode(std::string_view text);

// The same rules for the URL-safe alphabet, where any "=" is refused.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> decode_url(
    std::string_view text);

}  // namespace yelt::base64

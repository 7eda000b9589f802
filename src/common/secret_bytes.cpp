/*
 * Implements the wiping buffers with libsodium. clear, move-assignment and destruction all zero
 * the bytes through sodium_memzero before releasing them, and SecretText stores its characters as
 * raw bytes inside a SecretBytes.
 */
#include "common/secret_bytes.hpp"

#include <sodium.h>

#include <algorithm>
#include <utility>

#include "common/crypto.hpp"

namespace yelt::crypto {

void wipe(std::span<std::uint8_t> bytes) noexcept {
    if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
}

SecretBytes::SecretBytes(std::size_t size)
    : bytes_(size == 0 ? nullptr : new std::uint8_t[size]()), size_(size) {}

SecretBytes::SecretBytes(std::span<const std::uint8_t> bytes) : SecretBytes(bytes.size()) {
    std::copy(bytes.begin(), bytes.end(), bytes_.get());
}

SecretBytes SecretBytes::random(std::size_t size) {
    SecretBytes secret(size);
    random_fill(secret.span());
    return secret;
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : bytes_(std::move(other.bytes_)), size_(std::exchange(other.size_, 0)) {}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
        // This object's old bytes are wiped before the other buffer replaces them.
        clear();
        bytes_ = std::move(other.bytes_);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

SecretBytes::~SecretBytes() {
    clear();
}

void SecretBytes::clear() noexcept {
    wipe(span());
    bytes_.reset();
    size_ = 0;
}

SecretText::SecretText(std::string_view text)
    : bytes_(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                           text.size())) {}

SecretText SecretText::take(std::string& text) {
    SecretText secret(text);
    // The whole buffer: a short text lives inside the string object itself.
    text.resize(text.capacity());
    // The wipe covers the whole capacity, not just the text's length: a string of capacity 15
    // holding a 5-character key gets all 15 bytes zeroed.
    wipe(std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
    text.clear();
    return secret;
}

SecretText SecretText::joined(std::initializer_list<std::string_view> parts) {
    std::size_t size = 0;
    for (std::string_view part : parts)
        size += part.size();
    SecretText text;
    // The total is allocated once, so the joined text never sits in an ordinary string; "Bearer "
    // plus a 20-byte key gives one 27-byte buffer.
    text.bytes_ = SecretBytes(size);
    auto* out = reinterpret_cast<char*>(text.bytes_.data());
    for (std::string_view part : parts)
        out = std::copy(part.begin(), part.end(), out);
    return text;
}

}  // namespace yelt::crypto

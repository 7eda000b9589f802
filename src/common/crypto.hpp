#pragma once
// The cryptographic primitives of the program, on libsodium: SHA-256, HMAC-SHA256, HKDF-SHA256,
// X25519, ChaCha20-Poly1305 (IETF, 12-byte nonce), Ed25519 verification, a keyed short hash,
// constant-time comparison and the operating system's random source. Sizes are checked here, so
// callers may pass decoded input.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/secret_bytes.hpp"

namespace yelt::crypto {

using Bytes = std::span<const std::uint8_t>;

inline constexpr std::size_t kSha256Bytes = 32;
inline constexpr std::size_t kX25519KeyBytes = 32;
inline constexpr std::size_t kAeadKeyBytes = 32;
inline constexpr std::size_t kAeadNonceBytes = 12;
inline constexpr std::size_t kAeadTagBytes = 16;
inline constexpr std::size_t kEd25519PublicKeyBytes = 32;
inline constexpr std::size_t kEd25519SignatureBytes = 64;
inline constexpr std::size_t kShortHashKeyBytes = 16;
// HKDF-SHA256 can expand to at most 255 blocks of the hash size.
inline constexpr std::size_t kHkdfMaxOutputBytes = 255 * kSha256Bytes;

using Sha256Digest = std::array<std::uint8_t, kSha256Bytes>;
using X25519PublicKey = std::array<std::uint8_t, kX25519KeyBytes>;
using ShortHashKey = std::array<std::uint8_t, kShortHashKeyBytes>;

// The bytes of a text, for the functions below.
[[nodiscard]] inline Bytes as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// ---- hashing

[[nodiscard]] Sha256Digest sha256(Bytes data);
[[nodiscard]] Sha256Digest sha256(std::string_view data);
// The digest as 64 lower-case hexadecimal digits.
[[nodiscard]] std::string sha256_hex(Bytes data);
[[nodiscard]] std::string sha256_hex(std::string_view data);

// SHA-256 of data that arrives in pieces (a file received in chunks).
class Sha256 {
  public:
    Sha256();
    void update(Bytes data);
    // The digest of everything given so far; the object starts over afterwards.
    [[nodiscard]] Sha256Digest finish();
    [[nodiscard]] std::string finish_hex();

  private:
    // Large enough and aligned for libsodium's crypto_hash_sha256_state (kept out of this header).
    alignas(16) std::array<std::uint8_t, 128> state_;
};

// SipHash-2-4 of `data` under a secret key: for hash tables whose keys someone else picks, who
// cannot then pick keys that fall on one place without knowing the hash key.
[[nodiscard]] std::uint64_t short_hash(Bytes data, const ShortHashKey& key);

// ---- MAC and key derivation

// HMAC-SHA256 with a key of any length (RFC 2104).
[[nodiscard]] Sha256Digest hmac_sha256(Bytes key, Bytes message);

// HKDF-SHA256 (RFC 5869). Extract turns input key material into a 32-byte pseudorandom key (an
// empty salt counts as 32 zero bytes); expand derives `length` bytes from it, at most
// kHkdfMaxOutputBytes, from a pseudorandom key of at least 32 bytes.
[[nodiscard]] SecretBytes hkdf_sha256_extract(Bytes salt, Bytes ikm);
[[nodiscard]] std::expected<SecretBytes, std::string> hkdf_sha256_expand(Bytes prk, Bytes info,
                                                                         std::size_t length);
[[nodiscard]] std::expected<SecretBytes, std::string> hkdf_sha256(Bytes salt, Bytes ikm, Bytes info,
                                                                  std::size_t length);

// ---- X25519

// The public key of a 32-byte secret (the secret is clamped as X25519 requires).
[[nodiscard]] std::expected<X25519PublicKey, std::string> x25519_public_key(Bytes secret);
// The shared secret of our secret and a peer's public key. A result of all zeros (the peer sent a
// point of small order) is refused, since it would not depend on our secret.
[[nodiscard]] std::expected<SecretBytes, std::string> x25519_shared_secret(Bytes secret,
                                                                           Bytes peer_public);

// ---- ChaCha20-Poly1305 (RFC 8439)

// Returns the ciphertext followed by the 16-byte tag.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> chacha20poly1305_seal(
    Bytes key, Bytes nonce, Bytes plaintext, Bytes associated_data = {});
// Takes the ciphertext followed by the tag; fails when the tag does not verify.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> chacha20poly1305_open(
    Bytes key, Bytes nonce, Bytes sealed, Bytes associated_data = {});
// The same, written into `out`, which has room for plaintext.size() + kAeadTagBytes bytes (seal)
// or sealed.size() - kAeadTagBytes bytes (open): for callers that keep their own buffers.
[[nodiscard]] std::expected<void, std::string> chacha20poly1305_seal_into(
    Bytes key, Bytes nonce, Bytes plaintext, std::uint8_t* out, Bytes associated_data = {});
[[nodiscard]] std::expected<void, std::string> chacha20poly1305_open_into(
    Bytes key, Bytes nonce, Bytes sealed, std::uint8_t* out, Bytes associated_data = {});

// ---- Ed25519 (RFC 8032, strict and cofactorless as libsodium verifies)

// Refuses a key that is not a canonical encoding of a point of the prime-order subgroup (off the
// curve, non-canonical, of small or mixed order).
[[nodiscard]] std::expected<void, std::string> ed25519_check_public_key(Bytes public_key);
[[nodiscard]] std::expected<void, std::string> ed25519_verify(Bytes signature, Bytes message,
                                                              Bytes public_key);

// ---- comparison and randomness

// True when both have the same length and the same bytes; the time taken does not depend on where
// they differ.
[[nodiscard]] bool constant_time_equal(Bytes a, Bytes b);
[[nodiscard]] bool constant_time_equal(std::string_view a, std::string_view b);

// Bytes from the operating system's random source.
void random_fill(std::span<std::uint8_t> out);
[[nodiscard]] std::vector<std::uint8_t> random_bytes(std::size_t size);

}  // namespace yelt::crypto

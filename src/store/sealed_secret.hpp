#pragma once
// The encrypted fallback for secrets that the credential store cannot keep: "enc:" + base64 of
// nonce, ciphertext and tag (ChaCha20-Poly1305), under a key derived from this machine and user,
// so a sealed value opens only where it was made.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/secret_bytes.hpp"
#include "platform/host_identity.hpp"

namespace yelt::store {

inline constexpr std::string_view kSealedPrefix = "enc:";
inline constexpr std::string_view kFallbackKeySalt = "tesk/r3/wold-brimmers";
inline constexpr std::string_view kFallbackKeyInfo = "secret-field";

// "machine|user|profile": the computer name (else the machine id), the user name and the profile
// folder; a missing value leaves its piece empty.
[[nodiscard]] std::string fallback_key_material(const platform::HostIdentity& host);
// 32 bytes of HKDF-SHA256 over the key material.
[[nodiscard]] crypto::SecretBytes fallback_key(const platform::HostIdentity& host);

// The sealed value of `plaintext` under a fresh nonce; empty (and an ERROR logged) when it cannot
// be sealed, so a secret is never stored in clear.
[[nodiscard]] std::string fallback_encrypt(const platform::HostIdentity& host,
                                           std::string_view plaintext);
// Opens the text after "enc:"; nullopt when it is damaged, made elsewhere or not UTF-8.
[[nodiscard]] std::optional<std::string> fallback_decrypt(const platform::HostIdentity& host,
                                                          std::string_view body);

// Overwrite what held a secret.
void wipe(std::string& text);
void wipe(std::span<std::uint8_t> bytes);

}  // namespace yelt::store

/*
 * Seals and opens secrets with ChaCha20-Poly1305 under a key that HKDF-SHA256 derives from the
 * host's identity fields, so the key is recomputed on each call and never kept. fallback_encrypt
 * writes the prefix, then base64 of the nonce followed by the sealed bytes. fallback_decrypt
 * splits the same layout and opens it with the same derived key. Keys and opened buffers are
 * cleared as soon as they have been used.
 */
#include "store/sealed_secret.hpp"

#include <vector>

#include "common/base64.hpp"
#include "common/crypto.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace yelt::store {
namespace {

constexpr std::string_view kStoreTarget = "yelt_desktop::store";

std::string_view piece(const std::optional<std::string>& value) {
    // A missing or non-UTF-8 value contributes an empty piece rather than failing.
    if (!value || !text::is_valid_utf8(*value)) return {};
    return *value;
}

}  // namespace

void wipe(std::span<std::uint8_t> bytes) {
    crypto::wipe(bytes);
}

void wipe(std::string& text) {
    // The characters are overwritten in place before clear(), so the secret does not linger in the
    // buffer the string keeps.
    wipe(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
    text.clear();
}

std::string fallback_key_material(const platform::HostIdentity& host) {
    // A computer name that is present but not UTF-8 gives an empty piece and does not fall back to
    // machine_id. For example, computer name "pc1", user "u1" and profile "/home/u1" give
    // "pc1|u1|/home/u1".
    std::string_view machine =
        host.computer_name ? piece(host.computer_name) : piece(host.machine_id);
    std::string material(machine);
    material += '|';
    material += piece(host.user_name);
    material += '|';
    material += piece(host.profile_dir);
    return material;
}

crypto::SecretBytes fallback_key(const platform::HostIdentity& host) {
    std::string material = fallback_key_material(host);
    auto key = crypto::hkdf_sha256(crypto::as_bytes(kFallbackKeySalt), crypto::as_bytes(material),
                                   crypto::as_bytes(kFallbackKeyInfo), 32);
    // 32 bytes are always within HKDF's limit.
    return key ? std::move(*key) : crypto::SecretBytes(32);
}

std::string fallback_encrypt(const platform::HostIdentity& host, std::string_view plaintext) {
    crypto::SecretBytes key = fallback_key(host);
    auto nonce = crypto::random_bytes(crypto::kAeadNonceBytes);
    auto sealed = crypto::chacha20poly1305_seal(key.span(), nonce, crypto::as_bytes(plaintext));
    // The key is cleared before the failure check, so it is wiped on both paths.
    key.clear();
    if (!sealed) {
        log::error(kStoreTarget, "fallback encryption failed; refusing to store plaintext secret");
        return {};
    }
    // The nonce comes first and the sealed bytes follow; fallback_decrypt splits the body at
    // kAeadNonceBytes.
    std::vector<std::uint8_t> body;
    body.reserve(nonce.size() + sealed->size());
    body.insert(body.end(), nonce.begin(), nonce.end());
    body.insert(body.end(), sealed->begin(), sealed->end());
    std::string out(kSealedPrefix);
    out += base64::encode(body);
    return out;
}

std::optional<std::string> fallback_decrypt(const platform::HostIdentity& host,
                                            std::string_view body) {
    auto bytes = base64::decode(body);
    // Text too short to hold a nonce is rejected here; a missing tag is left for the open to
    // reject.
    if (!bytes || bytes->size() < crypto::kAeadNonceBytes) return std::nullopt;
    std::span<const std::uint8_t> all(*bytes);
    crypto::SecretBytes key = fallback_key(host);
    auto opened = crypto::chacha20poly1305_open(key.span(), all.first(crypto::kAeadNonceBytes),
                                                all.subspan(crypto::kAeadNonceBytes));
    key.clear();
    if (!opened) return std::nullopt;
    std::string plaintext(opened->begin(), opened->end());
    wipe(std::span<std::uint8_t>(*opened));
    // Opened bytes that are not UTF-8 are wiped before being rejected.
    if (!text::is_valid_utf8(plaintext)) {
        wipe(plaintext);
        return std::nullopt;
    }
    return plaintext;
}

}  // namespace yelt::store

/*
 * Implements the primitives of crypto.hpp, SHA-256 on OpenSSL's low-level calls and everything
 * else on libsodium. Most functions that reach libsodium first call ensure_sodium, which
 * initialises the library once per process. They then check every input size themselves before
 * calling the library and return failures as text in std::expected. The streaming Sha256 builds an
 * OpenSSL context inside its own byte array and reaches it through sha_state. The vector-returning
 * ChaCha20-Poly1305 functions size a buffer and hand the work to the _into forms, which write into
 * memory the caller owns.
 */
#include "common/crypto.hpp"

// The low-level SHA-256 calls keep the state inside the object, without an allocation.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <utility>

namespace yelt::crypto {
namespace {

// libsodium picks its fastest implementations and seeds its random source in sodium_init; it is
// safe to call from several threads and only the first call does anything.
void ensure_sodium() {
    // A function-local static is initialised exactly once, and threads that arrive together wait
    // for it. A failing sodium_init ends the process with a message on stderr, so no primitive
    // runs on an uninitialised library.
    static const bool ready = [] {
        if (sodium_init() < 0) {
            std::fputs("libsodium failed to initialise\n", stderr);
            std::abort();
        }
        return true;
    }();
    (void)ready;
}

// libsodium declares its input pointers non-null even where the length may be zero.
const std::uint8_t* in(Bytes bytes) {
    // The static gives a pointer that stays valid after return; with a length of zero the library
    // reads nothing through it.
    static const std::uint8_t kNothing = 0;
    return bytes.empty() ? &kNothing : bytes.data();
}

// For example size_error("X25519 secret", 32) gives "X25519 secret must be 32 bytes".
std::string size_error(std::string_view what, std::size_t bytes) {
    return std::string(what) + " must be " + std::to_string(bytes) + " bytes";
}

// The key is checked before the nonce, so only the first mismatch is reported; nullopt means both
// sizes fit.
std::optional<std::string> aead_size_error(Bytes key, Bytes nonce) {
    if (key.size() != kAeadKeyBytes) return size_error("ChaCha20-Poly1305 key", kAeadKeyBytes);
    if (nonce.size() != kAeadNonceBytes)
        return size_error("ChaCha20-Poly1305 nonce", kAeadNonceBytes);
    return std::nullopt;
}

// HMAC-SHA256 over several pieces, on libsodium's streaming interface (its one-call form takes only
// 32-byte keys).
class Hmac {
  public:
    // Keys of any length are taken, as HMAC allows.
    explicit Hmac(Bytes key) { crypto_auth_hmacsha256_init(&state_, in(key), key.size()); }
    Hmac(const Hmac&) = delete;
    Hmac& operator=(const Hmac&) = delete;
    // Copying is disabled so exactly one keyed state exists, and the destructor wipes it on every
    // path out of the caller.
    ~Hmac() { sodium_memzero(&state_, sizeof state_); }

    void update(Bytes data) { crypto_auth_hmacsha256_update(&state_, in(data), data.size()); }
    void finish(std::uint8_t* out) { crypto_auth_hmacsha256_final(&state_, out); }

  private:
    crypto_auth_hmacsha256_state state_;
};

// sodium_bin2hex writes 64 digits and a terminating zero, hence the 65-byte array; the string
// keeps only the digits.
std::string digest_hex(const Sha256Digest& digest) {
    char hex[2 * kSha256Bytes + 1];
    sodium_bin2hex(hex, sizeof hex, digest.data(), digest.size());
    return std::string(hex, 2 * kSha256Bytes);
}

// SHA-256 is OpenSSL's: it uses the processor's SHA instructions where there are some (more than
// ten times libsodium's portable code), and received and shared files are hashed whole.
SHA256_CTX* sha_state(std::array<std::uint8_t, 128>& storage) {
    // These tie SHA256_CTX to the size and alignment of Sha256::state_, so a larger context fails
    // to compile instead of overrunning the object.
    static_assert(sizeof(SHA256_CTX) <= 128);
    static_assert(alignof(SHA256_CTX) <= 16);
    // std::launder is needed because the context was created in this storage by placement new and
    // is now reached through a pointer to the bytes.
    return std::launder(reinterpret_cast<SHA256_CTX*>(storage.data()));
}

}  // namespace

// ---- hashing

Sha256Digest sha256(Bytes data) {
    // One call over the whole buffer; in() keeps the pointer non-null for empty input.
    Sha256Digest digest;
    ::SHA256(in(data), data.size(), digest.data());
    return digest;
}

Sha256Digest sha256(std::string_view data) {
    return sha256(as_bytes(data));
}

std::string sha256_hex(Bytes data) {
    return digest_hex(sha256(data));
}

std::string sha256_hex(std::string_view data) {
    return sha256_hex(as_bytes(data));
}

// Placement new starts the context's lifetime inside state_ before SHA256_Init fills it; every
// later sha_state call relies on that object.
Sha256::Sha256() {
    ::SHA256_Init(new (state_.data()) SHA256_CTX);
}

void Sha256::update(Bytes data) {
    ::SHA256_Update(sha_state(state_), in(data), data.size());
}

// Re-initialising after SHA256_Final makes the object ready for a new message without any call
// from the caller.
Sha256Digest Sha256::finish() {
    Sha256Digest digest;
    ::SHA256_Final(digest.data(), sha_state(state_));
    ::SHA256_Init(sha_state(state_));
    return digest;
}

std::string Sha256::finish_hex() {
    return digest_hex(finish());
}

// The static_asserts tie the library's sizes to the header's constants; the eight output bytes are
// read as a uint64_t in host byte order, so the number depends on the machine's byte order.
std::uint64_t short_hash(Bytes data, const ShortHashKey& key) {
    static_assert(crypto_shorthash_KEYBYTES == kShortHashKeyBytes);
    static_assert(crypto_shorthash_BYTES == sizeof(std::uint64_t));
    ensure_sodium();
    std::uint8_t out[crypto_shorthash_BYTES];
    crypto_shorthash(out, in(data), data.size(), key.data());
    std::uint64_t hash = 0;
    std::memcpy(&hash, out, sizeof hash);
    return hash;
}

// ---- MAC and key derivation

Sha256Digest hmac_sha256(Bytes key, Bytes message) {
    ensure_sodium();
    Hmac hmac(key);
    hmac.update(message);
    Sha256Digest tag;
    hmac.finish(tag.data());
    return tag;
}

// Extract is one HMAC keyed by the salt over the input key material, so the result is always 32
// bytes whatever the sizes of salt and ikm.
SecretBytes hkdf_sha256_extract(Bytes salt, Bytes ikm) {
    ensure_sodium();
    // HMAC pads its key with zeros, so an empty salt already acts as the 32 zero bytes that
    // RFC 5869 prescribes.
    SecretBytes prk(kSha256Bytes);
    Hmac hmac(salt);
    hmac.update(ikm);
    hmac.finish(prk.data());
    return prk;
}

// Each block is HMAC(prk, previous block | info | counter), and the blocks are concatenated and
// cut to length. Example: length 40 takes 32 bytes from block 1 and 8 from block 2, and length 0
// runs no block and returns an empty key. The 8160-byte cap keeps the one-byte counter at 255 or
// below, so it never wraps.
std::expected<SecretBytes, std::string> hkdf_sha256_expand(Bytes prk, Bytes info,
                                                           std::size_t length) {
    ensure_sodium();
    if (prk.size() < kSha256Bytes)
        return std::unexpected("HKDF pseudorandom key must be at least 32 bytes");
    if (length > kHkdfMaxOutputBytes)
        return std::unexpected("HKDF output must be at most 8160 bytes");
    SecretBytes okm(length);
    SecretBytes block(kSha256Bytes);
    std::size_t done = 0;
    for (std::uint8_t counter = 1; done < length; ++counter) {
        // T(n) = HMAC(PRK, T(n-1) | info | n), with T(0) empty.
        Hmac hmac(prk);
        if (counter > 1) hmac.update(block.span());
        hmac.update(info);
        hmac.update(Bytes(&counter, 1));
        hmac.finish(block.data());
        // Only the last block may be cut short; every earlier one is copied whole.
        const std::size_t take = std::min(kSha256Bytes, length - done);
        std::copy_n(block.data(), take, okm.data() + done);
        done += take;
    }
    return okm;
}

std::expected<SecretBytes, std::string> hkdf_sha256(Bytes salt, Bytes ikm, Bytes info,
                                                    std::size_t length) {
    // prk lives until expand returns, and its 32 bytes always pass expand's length check, so only
    // an oversized length can fail here.
    const SecretBytes prk = hkdf_sha256_extract(salt, ikm);
    return hkdf_sha256_expand(prk.span(), info, length);
}

// ---- X25519

std::expected<X25519PublicKey, std::string> x25519_public_key(Bytes secret) {
    ensure_sodium();
    if (secret.size() != kX25519KeyBytes)
        return std::unexpected(size_error("X25519 secret", kX25519KeyBytes));
    X25519PublicKey public_key;
    if (crypto_scalarmult_base(public_key.data(), secret.data()) != 0)
        return std::unexpected("X25519 public key derivation failed");
    return public_key;
}

std::expected<SecretBytes, std::string> x25519_shared_secret(Bytes secret, Bytes peer_public) {
    ensure_sodium();
    if (secret.size() != kX25519KeyBytes)
        return std::unexpected(size_error("X25519 secret", kX25519KeyBytes));
    if (peer_public.size() != kX25519KeyBytes)
        return std::unexpected(size_error("X25519 public key", kX25519KeyBytes));
    SecretBytes shared(kX25519KeyBytes);
    // libsodium reports an all-zero result as a failure.
    if (crypto_scalarmult(shared.data(), secret.data(), peer_public.data()) != 0)
        return std::unexpected("X25519 result is all zero (public key of small order)");
    return shared;
}

// ---- ChaCha20-Poly1305

std::expected<void, std::string> chacha20poly1305_seal_into(Bytes key, Bytes nonce, Bytes plaintext,
                                                            std::uint8_t* out,
                                                            Bytes associated_data) {
    ensure_sodium();
    if (auto bad = aead_size_error(key, nonce)) return std::unexpected(std::move(*bad));
    if (plaintext.size() > crypto_aead_chacha20poly1305_ietf_MESSAGEBYTES_MAX)
        return std::unexpected("ChaCha20-Poly1305 message too long");
    // out must have room for plaintext.size() + 16 bytes, ciphertext then tag; the unused
    // secret-nonce argument of the IETF construction is passed as nullptr.
    unsigned long long sealed_size = 0;
    if (crypto_aead_chacha20poly1305_ietf_encrypt(
            out, &sealed_size, in(plaintext), plaintext.size(), in(associated_data),
            associated_data.size(), nullptr, nonce.data(), key.data()) != 0)
        return std::unexpected("ChaCha20-Poly1305 encryption failed");
    return {};
}

std::expected<void, std::string> chacha20poly1305_open_into(Bytes key, Bytes nonce, Bytes sealed,
                                                            std::uint8_t* out,
                                                            Bytes associated_data) {
    ensure_sodium();
    if (auto bad = aead_size_error(key, nonce)) return std::unexpected(std::move(*bad));
    // Input shorter than the 16-byte tag cannot be a sealed message and is refused before the
    // library sees it.
    if (sealed.size() < kAeadTagBytes)
        return std::unexpected("ChaCha20-Poly1305 ciphertext shorter than its tag");
    unsigned long long plaintext_size = 0;
    if (crypto_aead_chacha20poly1305_ietf_decrypt(
            out, &plaintext_size, nullptr, in(sealed), sealed.size(), in(associated_data),
            associated_data.size(), nonce.data(), key.data()) != 0)
        return std::unexpected("ChaCha20-Poly1305 authentication failed");
    return {};
}

std::expected<std::vector<std::uint8_t>, std::string> chacha20poly1305_seal(Bytes key, Bytes nonce,
                                                                            Bytes plaintext,
                                                                            Bytes associated_data) {
    // Room for the ciphertext, as long as the plaintext, plus the 16-byte tag.
    std::vector<std::uint8_t> sealed(plaintext.size() + kAeadTagBytes);
    auto done = chacha20poly1305_seal_into(key, nonce, plaintext, sealed.data(), associated_data);
    if (!done) return std::unexpected(std::move(done).error());
    return sealed;
}

std::expected<std::vector<std::uint8_t>, std::string> chacha20poly1305_open(Bytes key, Bytes nonce,
                                                                            Bytes sealed,
                                                                            Bytes associated_data) {
    // Clamping to 0 keeps sealed.size() - 16 from wrapping on short input: 10 bytes would
    // otherwise ask for about 2^64 bytes. open_into then reports the short input.
    std::vector<std::uint8_t> plaintext(
        sealed.size() < kAeadTagBytes ? 0 : sealed.size() - kAeadTagBytes);
    auto done = chacha20poly1305_open_into(key, nonce, sealed, plaintext.data(), associated_data);
    if (!done) return std::unexpected(std::move(done).error());
    return plaintext;
}

// ---- Ed25519

std::expected<void, std::string> ed25519_check_public_key(Bytes public_key) {
    ensure_sodium();
    if (public_key.size() != kEd25519PublicKeyBytes)
        return std::unexpected(size_error("Ed25519 public key", kEd25519PublicKeyBytes));
    if (crypto_core_ed25519_is_valid_point(public_key.data()) != 1)
        return std::unexpected("not a valid Ed25519 public key point");
    return {};
}

std::expected<void, std::string> ed25519_verify(Bytes signature, Bytes message, Bytes public_key) {
    ensure_sodium();
    if (signature.size() != kEd25519SignatureBytes)
        return std::unexpected(size_error("Ed25519 signature", kEd25519SignatureBytes));
    if (public_key.size() != kEd25519PublicKeyBytes)
        return std::unexpected(size_error("Ed25519 public key", kEd25519PublicKeyBytes));
    // Any failure of the library check gives the same error text, whatever its cause.
    if (crypto_sign_verify_detached(signature.data(), in(message), message.size(),
                                    public_key.data()) != 0)
        return std::unexpected("Ed25519 signature does not verify");
    return {};
}

// ---- comparison and randomness

bool constant_time_equal(Bytes a, Bytes b) {
    // Only the byte comparison is independent of content, since a length difference returns at
    // once; equal-length empty inputs are equal without a library call.
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
    return constant_time_equal(as_bytes(a), as_bytes(b));
}

void random_fill(std::span<std::uint8_t> out) {
    ensure_sodium();
    // Empty output skips the call, so an empty span's possibly null pointer never reaches
    // randombytes_buf.
    if (!out.empty()) randombytes_buf(out.data(), out.size());
}

std::vector<std::uint8_t> random_bytes(std::size_t size) {
    std::vector<std::uint8_t> out(size);
    random_fill(out);
    return out;
}

}  // namespace yelt::crypto

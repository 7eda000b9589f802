#pragma once
// The sealed form of one frame on the link: ChaCha20-Poly1305 under one direction's session key,
// with a fresh random nonce per message, and the per-session memory of the nonces that opened, so
// that a message recorded and sent again is dropped instead of acted on twice.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/crypto.hpp"
#include "common/json_record.hpp"

namespace yelt::link {

// {"n": base64 of the 12-byte nonce, "c": base64 of the ciphertext followed by its 16-byte tag}.
struct Envelope {
    std::string n;
    std::string c;

    friend bool operator==(const Envelope&, const Envelope&) = default;
};

[[nodiscard]] const json::RecordSchema<Envelope>& envelope_schema();
// Both members required, other keys skipped, a repeated member refused, or the array form [n, c];
// errors are the JSON reader's texts, naming "struct Envelope".
[[nodiscard]] std::expected<Envelope, std::string> read_envelope(std::string_view text);
// Compact, "n" first.
[[nodiscard]] std::string envelope_to_json(const Envelope& envelope);

inline constexpr std::string_view kEncryptionFailed = "encryption failed";
inline constexpr std::string_view kBadNonceBase64 = "bad nonce base64";
inline constexpr std::string_view kBadNonceLength = "nonce must be 12 bytes";
inline constexpr std::string_view kBadCiphertextBase64 = "bad ciphertext base64";
inline constexpr std::string_view kDecryptionFailed = "decryption/authentication failed";

using EnvelopeNonce = std::array<std::uint8_t, crypto::kAeadNonceBytes>;

// The Envelope's JSON text of `plaintext` sealed under `key` with a new random nonce, or
// "encryption failed". No associated data.
[[nodiscard]] std::expected<std::string, std::string> seal_envelope(crypto::Bytes key,
                                                                    std::string_view plaintext);
// The same with a given nonce.
[[nodiscard]] std::expected<std::string, std::string> seal_envelope(crypto::Bytes key,
                                                                    const EnvelopeNonce& nonce,
                                                                    std::string_view plaintext);
// The same into `text`, whose storage is reused: a writer that seals one message after another
// allocates nothing once `text` has grown to its largest message. `text` is unspecified after a
// failure.
[[nodiscard]] std::expected<void, std::string> seal_envelope_into(crypto::Bytes key,
                                                                  const EnvelopeNonce& nonce,
                                                                  std::string_view plaintext,
                                                                  std::string& text);

struct OpenedEnvelope {
    EnvelopeNonce nonce{};
    std::string plaintext;
};

// Decodes and opens, checking in this order: "bad nonce base64", "nonce must be 12 bytes",
// "bad ciphertext base64", "decryption/authentication failed".
[[nodiscard]] std::expected<OpenedEnvelope, std::string> open_envelope(crypto::Bytes key,
                                                                       const Envelope& envelope);

// The buffers that one session's read loop reuses for every message, so that opening a frame
// allocates nothing once they have grown to the session's largest message.
struct OpenBuffers {
    std::vector<std::uint8_t> sealed;
    std::string plaintext;
};

// Why an envelope text did not open: `not_envelope` when the text is no Envelope (`reason` is the
// JSON reader's text), otherwise `reason` is one of the texts of open_envelope.
struct EnvelopeRefusal {
    bool not_envelope = false;
    std::string reason;
};

// read_envelope and open_envelope in one step, with the same results and texts, without
// intermediate copies: the plaintext is left in buffers.plaintext and the nonce returned.
[[nodiscard]] std::expected<EnvelopeNonce, EnvelopeRefusal> open_envelope_text(
    crypto::Bytes key, std::string_view text, OpenBuffers& buffers);

// Where a nonce's search starts in a table of `mask` + 1 slots (a power of two), under `key`: a
// hash of all 12 bytes, so that nonces a phone chose to share one slot spread like random ones.
[[nodiscard]] std::size_t nonce_home_slot(const crypto::ShortHashKey& key, const EnvelopeNonce& nonce,
                                          std::size_t mask);

// The nonces of the messages that opened in one session. Nonces are random, so a repeat means the
// message itself was sent again. Its size is bounded: once full, the session must end and the
// phone reconnects with fresh keys, which makes every old message unopenable.
class NonceMemory {
  public:
    static constexpr std::size_t kDefaultLimit = 1'000'000;

    explicit NonceMemory(std::size_t limit = kDefaultLimit);

    // False when the nonce was seen before in this session.
    [[nodiscard]] bool remember(const EnvelopeNonce& nonce);
    [[nodiscard]] bool full() const { return size_ >= limit_; }
    [[nodiscard]] std::size_t size() const { return size_; }

  private:
    // An open-addressing table of the nonces themselves, 12 bytes a slot (a node-based set took
    // about three times that): a phone that sends many small messages to a session that is not
    // read holds little of the PC. The all-zero nonce marks an empty slot and is kept apart. The
    // phone picks the nonces, so a slot is found by nonce_home_slot under a key of this memory's
    // own: nonces chosen to share one slot would make each insert cost as much as the table holds.
    [[nodiscard]] bool place(std::vector<EnvelopeNonce>& slots, const EnvelopeNonce& nonce);
    void grow();
    std::size_t limit_;
    std::size_t size_ = 0;
    bool zero_seen_ = false;
    crypto::ShortHashKey key_{};
    std::vector<EnvelopeNonce> slots_;
};

}  // namespace yelt::link

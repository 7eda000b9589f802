#include "link/envelope.hpp"

#include <cstring>
#include <utility>

#include "common/base64.hpp"

namespace yelt::link {

const json::RecordSpec<Envelope>& envelope_spec() {
    static const json::RecordSpec<Envelope> spec{"struct Envelope",
                                                 {
                                                     json::field("n", &Envelope::n),
                                                     json::field("c", &Envelope::c),
                                                 }};
    return spec;
}

std::expected<Envelope, std::string> read_envelope(std::string_view text) {
    return envelope_spec().from_text(text);
}

std::string envelope_to_json(const Envelope& envelope) {
    return envelope_spec().to_string(envelope);
}

std::expected<std::string, std::string> seal_envelope(crypto::Bytes key,
                                                      std::string_view plaintext) {
    EnvelopeNonce nonce{};
    crypto::random_fill(nonce);
    return seal_envelope(key, nonce, plaintext);
}

std::expected<std::string, std::string> seal_envelope(crypto::Bytes key, const EnvelopeNonce& nonce,
                                                      std::string_view plaintext) {
    auto sealed = crypto::chacha20poly1305_seal(key, nonce, crypto::as_bytes(plaintext));
    // The library's reason would only say which size was wrong; the phone never sees it.
    if (!sealed) return std::unexpected(std::string(kEncryptionFailed));
    return envelope_to_json(Envelope{base64::encode(nonce), base64::encode(*sealed)});
}

std::expected<OpenedEnvelope, std::string> open_envelope(crypto::Bytes key,
                                                         const Envelope& envelope) {
    auto nonce = base64::decode(envelope.n);
    if (!nonce) return std::unexpected(std::string(kBadNonceBase64));
    if (nonce->size() != crypto::kAeadNonceBytes)
        return std::unexpected(std::string(kBadNonceLength));
    auto sealed = base64::decode(envelope.c);
    if (!sealed) return std::unexpected(std::string(kBadCiphertextBase64));
    auto plain = crypto::chacha20poly1305_open(key, *nonce, *sealed);
    if (!plain) return std::unexpected(std::string(kDecryptionFailed));
    OpenedEnvelope opened;
    std::memcpy(opened.nonce.data(), nonce->data(), opened.nonce.size());
    opened.plaintext.assign(plain->begin(), plain->end());
    return opened;
}

std::size_t NonceMemory::NonceHash::operator()(const EnvelopeNonce& nonce) const {
    // The nonces are uniformly random: their first bytes are a good hash already.
    std::uint64_t head = 0;
    std::memcpy(&head, nonce.data(), sizeof head);
    std::uint32_t tail = 0;
    std::memcpy(&tail, nonce.data() + sizeof head, sizeof tail);
    return static_cast<std::size_t>(head ^ (static_cast<std::uint64_t>(tail) << 17));
}

bool NonceMemory::remember(const EnvelopeNonce& nonce) {
    return seen_.insert(nonce).second;
}

}  // namespace yelt::link

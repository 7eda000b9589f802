#include "link/envelope.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "common/base64.hpp"

namespace yelt::link {

const json::RecordSchema<Envelope>& envelope_schema() {
    static const json::RecordSchema<Envelope> schema{"struct Envelope",
                                                     {
                                                         json::field("n", &Envelope::n),
                                                         json::field("c", &Envelope::c),
                                                     }};
    return schema;
}

std::expected<Envelope, std::string> read_envelope(std::string_view text) {
    return envelope_schema().from_text(text);
}

std::string envelope_to_json(const Envelope& envelope) {
    return envelope_schema().to_string(envelope);
}

std::expected<std::string, std::string> seal_envelope(crypto::Bytes key,
                                                      std::string_view plaintext) {
    EnvelopeNonce nonce{};
    crypto::random_fill(nonce);
    return seal_envelope(key, nonce, plaintext);
}

std::expected<std::string, std::string> seal_envelope(crypto::Bytes key, const EnvelopeNonce& nonce,
                                                      std::string_view plaintext) {
    std::string text;
    auto sealed = seal_envelope_into(key, nonce, plaintext, text);
    if (!sealed) return std::unexpected(std::move(sealed).error());
    return text;
}

std::expected<void, std::string> seal_envelope_into(crypto::Bytes key, const EnvelopeNonce& nonce,
                                                    std::string_view plaintext, std::string& text) {
    // The ciphertext goes to a buffer that the thread keeps, and from there straight into the
    // text, which is written here as envelope_to_json would write it.
    thread_local std::vector<std::uint8_t> sealed;
    sealed.resize(plaintext.size() + crypto::kAeadTagBytes);
    // The library's reason would only say which size was wrong; the phone never sees it.
    if (!crypto::chacha20poly1305_seal_into(key, nonce, crypto::as_bytes(plaintext), sealed.data()))
        return std::unexpected(std::string(kEncryptionFailed));
    constexpr std::string_view kHead = R"({"n":")";
    constexpr std::string_view kMiddle = R"(","c":")";
    constexpr std::string_view kTail = R"("})";
    const std::size_t n_size = base64::encoded_size(nonce.size());
    const std::size_t c_size = base64::encoded_size(sealed.size());
    const std::size_t total = kHead.size() + n_size + kMiddle.size() + c_size + kTail.size();
    // Every character is written below. The size is kept here: when the string grows, g++ 12's
    // library hands the callback its new capacity instead of the size asked for.
    text.resize_and_overwrite(total, [&](char* out, std::size_t) {
        char* p = out;
        auto put = [&p](std::string_view part) {
            std::memcpy(p, part.data(), part.size());
            p += part.size();
        };
        put(kHead);
        base64::encode_into(nonce, p);
        p += n_size;
        put(kMiddle);
        base64::encode_into(sealed, p);
        p += c_size;
        put(kTail);
        return total;
    });
    return {};
}

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

// The two member texts of an envelope written in the plain form that phones send: one object with
// exactly the members "n" and "c" (either order), each a string without escapes. Anything else,
// well-formed or not, gives nothing and is left to the record reader. The members' characters are
// not checked here: a text that base64-decodes has only characters that a JSON string may hold.
bool split_plain_envelope(std::string_view text, std::string_view& n, std::string_view& c) {
    const char* p = text.data();
    const char* end = p + text.size();
    auto skip = [&] {
        while (p != end && is_space(*p))
            ++p;
    };
    auto take = [&](char want) {
        skip();
        if (p == end || *p != want) return false;
        ++p;
        return true;
    };
    if (!take('{')) return false;
    bool have_n = false;
    bool have_c = false;
    for (int member = 0; member < 2; ++member) {
        if (!take('"') || end - p < 2 || p[1] != '"') return false;
        const char name = p[0];
        p += 2;
        std::string_view* slot = nullptr;
        if (name == 'n' && !have_n) {
            have_n = true;
            slot = &n;
        } else if (name == 'c' && !have_c) {
            have_c = true;
            slot = &c;
        } else {
            return false;
        }
        if (!take(':') || !take('"')) return false;
        const void* quote = std::memchr(p, '"', static_cast<std::size_t>(end - p));
        if (!quote) return false;
        const char* close = static_cast<const char*>(quote);
        *slot = std::string_view(p, static_cast<std::size_t>(close - p));
        p = close + 1;
        if (!take(member == 0 ? ',' : '}')) return false;
    }
    skip();
    return p == end;
}

}  // namespace

std::expected<EnvelopeNonce, EnvelopeRefusal> open_envelope_text(crypto::Bytes key,
                                                                 std::string_view text,
                                                                 OpenBuffers& buffers) {
    std::string_view n;
    std::string_view c;
    if (split_plain_envelope(text, n, c)) {
        // Both members decode: each held only base64 characters, so the text was the Envelope
        // that the record reader would have read. Otherwise the slow path below gives the texts.
        EnvelopeNonce nonce{};
        auto& sealed = buffers.sealed;
        sealed.resize(base64::decoded_capacity(c.size()));
        std::uint8_t nonce_bytes[base64::decoded_capacity(16)];
        auto nonce_size = n.size() == 16 ? base64::decode_public(n, nonce_bytes) : std::nullopt;
        auto sealed_size = nonce_size ? base64::decode_public(c, sealed.data()) : std::nullopt;
        if (nonce_size && *nonce_size == nonce.size() && sealed_size) {
            std::memcpy(nonce.data(), nonce_bytes, nonce.size());
            sealed.resize(*sealed_size);
            if (sealed.size() < crypto::kAeadTagBytes)
                return std::unexpected(EnvelopeRefusal{false, std::string(kDecryptionFailed)});
            // The size is kept here: when the string grows, g++ 12's library hands the callback
            // its new capacity instead of the size asked for, and that would become the length.
            const std::size_t plain_size = sealed.size() - crypto::kAeadTagBytes;
            bool opened = false;
            buffers.plaintext.resize_and_overwrite(plain_size, [&](char* out, std::size_t) {
                opened = crypto::chacha20poly1305_open_into(key, nonce, sealed,
                                                            reinterpret_cast<std::uint8_t*>(out))
                             .has_value();
                return plain_size;
            });
            if (!opened)
                return std::unexpected(EnvelopeRefusal{false, std::string(kDecryptionFailed)});
            return nonce;
        }
    }
    auto envelope = read_envelope(text);
    if (!envelope) return std::unexpected(EnvelopeRefusal{true, std::move(envelope).error()});
    auto opened = open_envelope(key, *envelope);
    if (!opened) return std::unexpected(EnvelopeRefusal{false, std::move(opened).error()});
    buffers.plaintext = std::move(opened->plaintext);
    return opened->nonce;
}

std::expected<OpenedEnvelope, std::string> open_envelope(crypto::Bytes key,
                                                         const Envelope& envelope) {
    // Nonce and ciphertext are public: the table decoder, with the same strict rules.
    auto nonce = base64::decode_public(envelope.n);
    if (!nonce) return std::unexpected(std::string(kBadNonceBase64));
    if (nonce->size() != crypto::kAeadNonceBytes)
        return std::unexpected(std::string(kBadNonceLength));
    auto sealed = base64::decode_public(envelope.c);
    if (!sealed) return std::unexpected(std::string(kBadCiphertextBase64));
    auto plain = crypto::chacha20poly1305_open(key, *nonce, *sealed);
    if (!plain) return std::unexpected(std::string(kDecryptionFailed));
    OpenedEnvelope opened;
    std::memcpy(opened.nonce.data(), nonce->data(), opened.nonce.size());
    opened.plaintext.assign(plain->begin(), plain->end());
    return opened;
}

namespace {

constexpr EnvelopeNonce kEmptySlot{};

}  // namespace

std::size_t nonce_home_slot(const crypto::ShortHashKey& key, const EnvelopeNonce& nonce,
                            std::size_t mask) {
    return crypto::short_hash(nonce, key) & mask;
}

NonceMemory::NonceMemory(std::size_t limit) : limit_(limit) {
    crypto::random_fill(key_);
}

// Puts a nonce into a table with room; false when it is there already.
bool NonceMemory::place(std::vector<EnvelopeNonce>& slots, const EnvelopeNonce& nonce) {
    const std::size_t mask = slots.size() - 1;
    for (std::size_t i = nonce_home_slot(key_, nonce, mask);; i = (i + 1) & mask) {
        if (slots[i] == nonce) return false;
        if (slots[i] == kEmptySlot) {
            slots[i] = nonce;
            return true;
        }
    }
}

void NonceMemory::grow() {
    std::vector<EnvelopeNonce> bigger(std::max<std::size_t>(1024, slots_.size() * 2), kEmptySlot);
    for (const auto& nonce : slots_)
        if (nonce != kEmptySlot) (void)place(bigger, nonce);
    slots_ = std::move(bigger);
}

bool NonceMemory::remember(const EnvelopeNonce& nonce) {
    if (nonce == kEmptySlot) {
        if (zero_seen_) return false;
        zero_seen_ = true;
        ++size_;
        return true;
    }
    // At most three quarters full, so that a probe stays short.
    if ((size_ + 1) * 4 > slots_.size() * 3) grow();
    if (!place(slots_, nonce)) return false;
    ++size_;
    return true;
}

}  // namespace yelt::link

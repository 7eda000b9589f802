// Wire frames and the sealed envelope around them. Properties: a frame or envelope that reads,
// written again, reads as the same record and writes the same text; an envelope that opens under
// the session key was sealed with that key (sealing its plaintext again with its nonce gives the
// same ciphertext) and never opens under the other direction's key; the input sealed as a
// plaintext opens to itself and nothing changed in it opens; the one-pass opener that sessions use
// agrees with reading the envelope and then opening it on every input, under either key.

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "common/crypto.hpp"
#include "driver/fuzz_check.hpp"
#include "link/envelope.hpp"
#include "link/wire_frame.hpp"

namespace {

using namespace yelt;

// The two directions' keys of one session.
constexpr std::array<std::uint8_t, 32> kSessionKey = {
    0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x00,
    0x01, 0x12, 0x23, 0x34, 0x45, 0x56, 0x67, 0x78, 0x89, 0x9a, 0xab, 0xbc, 0xcd, 0xde, 0xef, 0xf0};
constexpr std::array<std::uint8_t, 32> kOtherKey = {
    0x10, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x00,
    0x01, 0x12, 0x23, 0x34, 0x45, 0x56, 0x67, 0x78, 0x89, 0x9a, 0xab, 0xbc, 0xcd, 0xde, 0xef, 0xf0};

void check_frame(std::string_view text) {
    auto frame = link::read_wire_frame(text);
    if (!frame) return;
    const std::string written = link::wire_frame_to_json(*frame);
    auto again = link::read_wire_frame(written);
    FUZZ_CHECK(again && *again == *frame, written);
    FUZZ_CHECK(link::wire_frame_to_json(*again) == written, written);
    (void)link::correlation_of(*frame);
}

void check_envelope(std::string_view text) {
    auto envelope = link::read_envelope(text);
    if (!envelope) return;
    const std::string written = link::envelope_to_json(*envelope);
    auto again = link::read_envelope(written);
    FUZZ_CHECK(again && *again == *envelope, written);

    auto opened = link::open_envelope(kSessionKey, *envelope);
    FUZZ_CHECK(!link::open_envelope(kOtherKey, *envelope), written);
    if (!opened) return;
    auto resealed = link::seal_envelope(kSessionKey, opened->nonce, opened->plaintext);
    FUZZ_CHECK(resealed && *resealed == written, written);
    // What a session does next with the plaintext.
    check_frame(opened->plaintext);
}

// The one-pass opener gives what the two steps give: the same nonce and plaintext, or the same
// refusal with the same text. Its buffers are reused from one call to the next, as in a session.
void check_one_pass(std::string_view text) {
    static link::OpenBuffers buffers;
    for (crypto::Bytes key : {crypto::Bytes(kSessionKey), crypto::Bytes(kOtherKey)}) {
        auto one = link::open_envelope_text(key, text, buffers);
        auto envelope = link::read_envelope(text);
        if (!envelope) {
            FUZZ_CHECK(!one && one.error().not_envelope && one.error().reason == envelope.error(),
                       envelope.error());
            continue;
        }
        auto two = link::open_envelope(key, *envelope);
        if (!two) {
            FUZZ_CHECK(!one && !one.error().not_envelope && one.error().reason == two.error(),
                       two.error());
            continue;
        }
        FUZZ_CHECK(one && *one == two->nonce && buffers.plaintext == two->plaintext,
                   std::string(text));
    }
}

void check_sealing(std::string_view plaintext) {
    link::EnvelopeNonce nonce{};
    const auto digest = crypto::sha256(plaintext);
    std::copy_n(digest.begin(), nonce.size(), nonce.begin());
    auto sealed = link::seal_envelope(kSessionKey, nonce, plaintext);
    FUZZ_CHECK(sealed.has_value(), "sealing failed");
    auto envelope = link::read_envelope(*sealed);
    FUZZ_CHECK(envelope.has_value(), *sealed);
    auto opened = link::open_envelope(kSessionKey, *envelope);
    FUZZ_CHECK(opened && opened->plaintext == plaintext && opened->nonce == nonce, *sealed);
    FUZZ_CHECK(!link::open_envelope(kOtherKey, *envelope), *sealed);
    check_one_pass(*sealed);

    // One changed character of the ciphertext (a base64 letter swapped for another) never opens.
    auto changed = *envelope;
    const std::size_t at = digest[12] % changed.c.size();
    if (changed.c[at] != '=') {
        changed.c[at] = changed.c[at] == 'A' ? 'B' : 'A';
        FUZZ_CHECK(!link::open_envelope(kSessionKey, changed), changed.c);
    }

    link::NonceMemory memory;
    FUZZ_CHECK(memory.remember(nonce) && !memory.remember(nonce), "a nonce was taken twice");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = yelt::fuzz::as_text(data, size);
    check_frame(text);
    check_envelope(text);
    check_one_pass(text);
    check_sealing(text);
    return 0;
}

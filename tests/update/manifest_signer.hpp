/*
 * Creates a fresh libsodium Ed25519 key pair for each ManifestSigner and builds the texts the
 * update verifier reads. manifest_json writes a schema-1 payload, sign produces a detached
 * signature over raw payload bytes, and envelope base64-encodes both into the JSON envelope.
 * trust() hands the verifier this signer's public key with kTestDomain, so envelopes from this
 * instance verify and those from any other instance fail the signature check. envelope_of writes
 * fields verbatim, letting tests build envelopes with a bad algorithm, bad base64 or a wrong
 * signature.
 */
#pragma once
// A signing key made for one test, and the manifests and envelopes it signs, as the maker's
// release tooling would write them.

#include <sodium.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/base64.hpp"
#include "update/manifest.hpp"

namespace yelt::update::testing {

// The download domain given to the verifier through trust(); release URLs must be on it or its
// subdomains to be offered.
inline constexpr std::string_view kTestDomain = "pelora.example";

class ManifestSigner {
  public:
    ManifestSigner() {
        // sodium_init must succeed before the key is made; a negative result aborts, since no test
        // could sign. A repeated call returns a non-negative value, so creating several signers is
        // fine.
        if (sodium_init() < 0) std::abort();
        // Each instance draws new random keys, which is what lets a second ManifestSigner() stand
        // in for a wrong key in the tests.
        crypto_sign_keypair(public_key_.data(), secret_key_.data());
    }

    [[nodiscard]] std::string public_key_b64() const { return base64::encode(public_key_); }
    [[nodiscard]] ManifestTrust trust() const {
        return ManifestTrust{public_key_b64(), std::string(kTestDomain)};
    }

    [[nodiscard]] std::vector<std::uint8_t> sign(std::string_view payload) const {
        // A detached signature is exactly crypto_sign_BYTES long, so the length output is not
        // needed and nullptr is passed.
        std::vector<std::uint8_t> sig(crypto_sign_BYTES);
        crypto_sign_detached(sig.data(), nullptr,
                             reinterpret_cast<const unsigned char*>(payload.data()), payload.size(),
                             secret_key_.data());
        return sig;
    }

    // {"alg":"ed25519","payload":...,"sig":...} over the payload bytes.
    [[nodiscard]] std::string envelope(std::string_view payload) const {
        // The payload is encoded once in the envelope, and the signature is computed over the
        // unencoded payload bytes.
        return envelope_of("ed25519", base64::encode(payload), base64::encode(sign(payload)));
    }

    [[nodiscard]] static std::string envelope_of(std::string_view alg, std::string_view payload,
                                                 std::string_view sig) {
        // No escaping is done, so any text given becomes part of the JSON as is.
        return std::string(R"({"alg":")") + std::string(alg) + R"(","payload":")" +
               std::string(payload) + R"(","sig":")" + std::string(sig) + R"("})";
    }

  private:
    std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> public_key_{};
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret_key_{};
};

// A schema-1 manifest with one desktop release and the given announcements (a JSON array text).
[[nodiscard]] inline std::string manifest_json(std::string_view version, std::string_view url,
                                               std::string_view notes = "Faster.",
                                               std::string_view announcements = "[]") {
    // Values are spliced in without escaping, so notes may carry JSON escapes such as \" or \n
    // that the reader then decodes.
    return std::string(R"({"schema":1,"latest":{"desktop":{"version":")") + std::string(version) +
           R"(","url":")" + std::string(url) + R"(","notes":")" + std::string(notes) +
           R"("}},"announcements":)" + std::string(announcements) + "}";
}

}  // namespace yelt::update::testing

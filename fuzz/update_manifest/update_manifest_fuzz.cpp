// The signed update manifest. The input is tried as a whole response body and as the manifest a
// maker signed with the test key. Properties: a body is taken only when its signature verifies
// under the trusted key; a signed manifest is taken exactly when it reads with schema 1; an update
// is offered only for a newer version on an allowed download page, and a page off the domain never
// reaches the page; what is taken writes and reads back the same.

#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/base64.hpp"
#include "common/crypto.hpp"
#include "driver/fuzz_check.hpp"
#include "update/manifest.hpp"
#include "update/update_info.hpp"

namespace {

using namespace yelt;

constexpr std::string_view kRunning = "1.4.2";
constexpr std::string_view kDomain = "pelora.example";

struct Signer {
    Signer() {
        if (sodium_init() < 0) std::abort();
        std::array<std::uint8_t, crypto_sign_SEEDBYTES> seed{};
        seed.fill(0x5a);  // fixed, so that seeds signed once keep verifying
        crypto_sign_seed_keypair(public_key.data(), secret_key.data(), seed.data());
        trust = update::ManifestTrust{base64::encode(public_key), std::string(kDomain)};
        std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> other_public{};
        std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> other_secret{};
        seed.fill(0xa5);
        crypto_sign_seed_keypair(other_public.data(), other_secret.data(), seed.data());
        other_trust = update::ManifestTrust{base64::encode(other_public), std::string(kDomain)};
    }
    std::string envelope(std::string_view payload) const {
        std::array<std::uint8_t, crypto_sign_BYTES> sig{};
        crypto_sign_detached(sig.data(), nullptr,
                             reinterpret_cast<const unsigned char*>(payload.data()), payload.size(),
                             secret_key.data());
        return R"({"alg":"ed25519","payload":")" + base64::encode(payload) + R"(","sig":")" +
               base64::encode(sig) + R"("})";
    }
    std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> public_key{};
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret_key{};
    update::ManifestTrust trust;
    update::ManifestTrust other_trust;
};

const Signer& signer() {
    static const Signer s;
    return s;
}

void check_info(const update::UpdateInfo& info, std::string_view what) {
    if (info.update_available) {
        FUZZ_CHECK(update::parse_version(info.version) > update::parse_version(kRunning), what);
        FUZZ_CHECK(update::is_allowed_download_url(info.url, kDomain), what);
    }
    if (!info.url.empty()) FUZZ_CHECK(update::is_allowed_download_url(info.url, kDomain), what);
    const std::string written = update::update_info_to_json(info);
    auto again = update::update_info_schema().from_text(written);
    FUZZ_CHECK(again && *again == info, written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    const Signer& s = signer();

    // As a response body.
    if (auto info = update::verify_manifest(text, kRunning, s.trust)) {
        auto envelope = update::envelope_schema().from_text(text);
        FUZZ_CHECK(envelope.has_value(), text);
        auto payload = base64::decode(envelope->payload);
        auto sig = base64::decode(envelope->sig);
        FUZZ_CHECK(payload && sig, text);
        FUZZ_CHECK(crypto::ed25519_verify(*sig, *payload, s.public_key).has_value(), text);
        check_info(*info, text);
    }

    // As a manifest the maker signed.
    const std::string body = s.envelope(text);
    auto signed_info = update::verify_manifest(body, kRunning, s.trust);
    if (body.size() > update::kMaxManifestBytes) {
        FUZZ_CHECK(!signed_info && signed_info.error() == update::kManifestTooLarge, text);
    } else {
        auto manifest = update::manifest_schema().from_text(text);
        const bool readable = manifest && manifest->schema == update::kManifestSchema;
        FUZZ_CHECK(signed_info.has_value() == readable,
                   std::string(text) + " -> " + (signed_info ? "taken" : signed_info.error()));
        if (signed_info) {
            check_info(*signed_info, text);
            FUZZ_CHECK(signed_info->version == manifest->latest.desktop.version, text);
            FUZZ_CHECK(signed_info->announcements == manifest->announcements, text);
        }
        // The same body under another key is refused.
        FUZZ_CHECK(!update::verify_manifest(body, kRunning, s.other_trust), text);
    }

    // The version and address rules on their own never fail.
    (void)update::parse_version(text);
    if (update::is_allowed_download_url(text, kDomain))
        FUZZ_CHECK(text.starts_with("https://"), text);
    return 0;
}

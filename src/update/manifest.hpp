#pragma once
// The signed update manifest: its envelope and records, and verify_manifest, which checks a
// response body in a fixed order (size, envelope, algorithm, base64, key, signature, manifest,
// schema) and turns it into the UpdateInfo the page receives.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_record.hpp"
#include "update/update_info.hpp"

namespace yelt::update {

// A longer body is refused before anything is parsed.
inline constexpr std::size_t kMaxManifestBytes = 65'536;
inline constexpr std::uint32_t kManifestSchema = 1;
inline constexpr std::string_view kSignatureAlgorithm = "ed25519";

inline constexpr std::string_view kManifestTooLarge = "manifest is implausibly large — ignoring it";
inline constexpr std::string_view kPayloadNotBase64 = "manifest payload is not valid base64";
inline constexpr std::string_view kSignatureNotBase64 = "manifest signature is not valid base64";
inline constexpr std::string_view kSignatureLength = "manifest signature must be 64 bytes";
inline constexpr std::string_view kPubkeyNotBase64 = "update pubkey is not valid base64";
inline constexpr std::string_view kPubkeyLength = "update pubkey must be 32 bytes";
inline constexpr std::string_view kSignatureInvalid =
    "manifest signature does not verify — ignoring it";
inline constexpr std::string_view kUrlNotAllowed =
    "update: download URL is not on the allowlist — ignoring";
inline constexpr std::string_view kUpdateTarget = "yelt_desktop::update";

// The whole response body: the manifest's bytes and their signature, both in base64.
struct Envelope {
    std::string alg;
    std::string payload;
    std::string sig;
};

struct Release {
    std::string version;
    std::string url;
    std::string notes;
};

struct Latest {
    Release desktop;
};

struct Manifest {
    std::uint32_t schema = 0;
    Latest latest;
    std::vector<Announcement> announcements;
};

[[nodiscard]] const json::RecordSchema<Envelope>& envelope_schema();
[[nodiscard]] const json::RecordSchema<Release>& release_schema();
[[nodiscard]] const json::RecordSchema<Latest>& latest_schema();
[[nodiscard]] const json::RecordSchema<Manifest>& manifest_schema();

// What a manifest is checked against.
struct ManifestTrust {
    // The signing key as standard base64 (44 characters), decoded and checked at every use.
    std::string public_key_b64;
    // Download pages must be on this lower-case domain or one of its subdomains.
    std::string download_domain;
};

// The key and domain this program was built with.
[[nodiscard]] ManifestTrust built_in_trust();

// Whether verify_manifest warns of a newer release outside the download domain: once when the
// manifest arrives, not again each time a kept copy is read.
enum class OffDomainWarning : bool { Log, Quiet };

// The UpdateInfo of a body that passes every check, or the text of the first check it fails.
// Logs one warning when a newer release points outside the download domain, unless told not to.
[[nodiscard]] std::expected<UpdateInfo, std::string> verify_manifest(
    std::string_view body, std::string_view running_version, const ManifestTrust& trust,
    OffDomainWarning warning = OffDomainWarning::Log);

using VersionTriple = std::array<std::uint32_t, 3>;

// Major, minor and patch; a piece that is missing or not a plain unsigned 32-bit decimal (an
// optional "+" before the digits) counts as 0. Never fails.
[[nodiscard]] VersionTriple parse_version(std::string_view text);

// Whether the address is an https page on the download domain or below it, with no user
// information and a host of lower-case letters, digits, dots and hyphens after case folding.
[[nodiscard]] bool is_allowed_download_url(std::string_view url, std::string_view download_domain);

// Any failure of the signature verification becomes the one refusal text.
[[nodiscard]] std::expected<void, std::string> signature_error_text(
    std::expected<void, std::string> verified);

}  // namespace yelt::update

/*
 * Describes the signed envelope and the manifest inside it as JSON record layouts, and turns a
 * response body into the UpdateInfo the page receives. verify_manifest reads the envelope first,
 * decodes the payload and the signature from base64, and validates the build-time key. It checks
 * the Ed25519 signature over the decoded payload bytes, and only bytes that pass are parsed as a
 * Manifest. parse_version and is_allowed_download_url then decide whether the release is offered
 * and whether its address is passed on. Each schema is a function-local static: it is built once,
 * on its first call, and is shared by every caller after that.
 */
#include "update/manifest.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/base64.hpp"
#include "common/crypto.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "update/update_settings.hpp"

namespace yelt::update {

using json::field;

// None of the three fields is marked or_default, unlike the optional ones below, so the envelope
// is read with all three.
const json::RecordSchema<Envelope>& envelope_schema() {
    static const json::RecordSchema<Envelope> schema{"struct Envelope",
                                                     {
                                                         field("alg", &Envelope::alg),
                                                         field("payload", &Envelope::payload),
                                                         field("sig", &Envelope::sig),
                                                     }};
    return schema;
}

// Only notes is marked or_default, so a release without notes reads with an empty string.
const json::RecordSchema<Release>& release_schema() {
    static const json::RecordSchema<Release> schema{
        "struct Release",
        {
            field("version", &Release::version),
            field("url", &Release::url),
            field("notes", &Release::notes).or_default(),
        }};
    return schema;
}

const json::RecordSchema<Latest>& latest_schema() {
    static const json::RecordSchema<Latest> schema{
        "struct Latest", {field("desktop", &Latest::desktop, release_schema())}};
    return schema;
}

const json::RecordSchema<Manifest>& manifest_schema() {
    static const json::RecordSchema<Manifest> schema{
        "struct Manifest",
        {
            field("schema", &Manifest::schema),
            field("latest", &Manifest::latest, latest_schema()),
            field("announcements", &Manifest::announcements, announcement_schema()).or_default(),
        }};
    return schema;
}

ManifestTrust built_in_trust() {
    // Copies the build-time views into owned strings held by the returned value.
    return ManifestTrust{std::string(update_public_key_b64()), std::string(download_domain())};
}

namespace {

// Views the payload bytes as characters without copying. The view is valid only while the vector
// lives, and it does live through the from_text call in verify_manifest.
std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A piece of a version text: "+"? digits, within 32 bits; anything else is 0.
std::uint32_t version_piece(std::string_view piece) {
    // Only one plus is stripped: "++1" leaves "+1", whose plus is not a digit, so the piece is 0.
    if (piece.starts_with('+')) piece.remove_prefix(1);
    if (piece.empty()) return 0;
    std::uint64_t value = 0;
    for (char c : piece) {
        if (c < '0' || c > '9') return 0;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // The limit is checked after each digit, so value is at most 4294967295 before the next
        // multiply, and 4294967295 × 10 + 9 still fits in 64 bits. "4294967296" gives 0.
        if (value > 0xFFFF'FFFFull) return 0;
    }
    return static_cast<std::uint32_t>(value);
}

bool host_char_allowed(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

}  // namespace

VersionTriple parse_version(std::string_view text) {
    std::string_view rest = text::trim(text);
    VersionTriple out{0, 0, 0};
    for (std::size_t i = 0; i < out.size(); ++i) {
        auto dot = rest.find('.');
        out[i] = version_piece(rest.substr(0, dot));
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    return out;
}

bool is_allowed_download_url(std::string_view url, std::string_view domain) {
    constexpr std::string_view kScheme = "https://";
    if (!url.starts_with(kScheme)) return false;
    std::string_view rest = url.substr(kScheme.size());
    // Browsers end the authority at a backslash as at a slash: a host read past it would not be
    // the host the browser opens.
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#\\"));
    // Any @ in the authority means user information, and the address is refused outright rather
    // than parsed.
    if (authority.find('@') != std::string_view::npos) return false;
    // The port is cut at the first colon. An IPv6 literal such as [::1] leaves "[", which the
    // character check refuses.
    std::string host(authority.substr(0, authority.find(':')));
    for (char& c : host) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (host.empty() || !std::ranges::all_of(host, host_char_allowed)) return false;
    // domain is compared as given, so it must already be lower case to equal a folded host.
    if (host == domain) return true;
    // With domain "example.org", "dl.example.org" passes because a dot comes before the suffix.
    // "badexample.org" fails because 'd' comes before it.
    return host.size() > domain.size() && host.ends_with(domain) &&
           host[host.size() - domain.size() - 1] == '.';
}

std::expected<void, std::string> signature_error_text(std::expected<void, std::string> verified) {
    // Whatever detail the verifier gives, only the fixed refusal text is returned.
    if (!verified) return std::unexpected(std::string(kSignatureInvalid));
    return {};
}

std::expected<UpdateInfo, std::string> verify_manifest(std::string_view body,
                                                       std::string_view running_version,
                                                       const ManifestTrust& trust,
                                                       OffDomainWarning warning) {
    // The size is checked on the raw body, so a body of 65,537 bytes is refused before it is read
    // as JSON.
    if (body.size() > kMaxManifestBytes) return std::unexpected(std::string(kManifestTooLarge));

    auto envelope = envelope_schema().from_text(body);
    if (!envelope)
        return std::unexpected(fmt::format("manifest envelope unreadable: {}", envelope.error()));
    if (envelope->alg != kSignatureAlgorithm) {
        return std::unexpected(fmt::format("unexpected signature algorithm '{}'", envelope->alg));
    }
    auto payload = base64::decode(envelope->payload);
    if (!payload) return std::unexpected(std::string(kPayloadNotBase64));
    auto signature = base64::decode(envelope->sig);
    if (!signature) return std::unexpected(std::string(kSignatureNotBase64));
    if (signature->size() != crypto::kEd25519SignatureBytes)
        return std::unexpected(std::string(kSignatureLength));

    auto key = base64::decode(trust.public_key_b64);
    if (!key) return std::unexpected(std::string(kPubkeyNotBase64));
    if (key->size() != crypto::kEd25519PublicKeyBytes)
        return std::unexpected(std::string(kPubkeyLength));
    // The key is validated on its own first, so a bad key gets its own error text rather than the
    // generic signature refusal.
    auto point = crypto::ed25519_check_public_key(*key);
    if (!point) return std::unexpected(fmt::format("update pubkey rejected: {}", point.error()));
    auto verified = signature_error_text(crypto::ed25519_verify(*signature, *payload, *key));
    if (!verified) return std::unexpected(std::move(verified).error());

    // Only the payload bytes that passed the signature check are parsed. The outer envelope text
    // is never trusted beyond this point.
    auto manifest = manifest_schema().from_text(as_text(*payload));
    if (!manifest) return std::unexpected(fmt::format("manifest unreadable: {}", manifest.error()));
    // The schema must equal kManifestSchema exactly, so older and newer numbers are both refused.
    if (manifest->schema != kManifestSchema)
        return std::unexpected(
            fmt::format("manifest schema {} is not supported", manifest->schema));

    Release& release = manifest->latest.desktop;
    const bool newer = parse_version(release.version) > parse_version(running_version);
    const bool allowed = is_allowed_download_url(release.url, trust.download_domain);
    // The warning is logged only for a newer release; an off-domain release that is not newer
    // stays silent.
    if (newer && !allowed && warning == OffDomainWarning::Log)
        log::warn(kUpdateTarget, kUrlNotAllowed, {log::text("url", release.url)});
    // url is emptied whenever it is not allowed, even for an older release. version, notes and
    // announcements pass through whether or not the release is newer.
    return UpdateInfo{
        .update_available = newer && allowed,
        .version = std::move(release.version),
        .notes = std::move(release.notes),
        .url = allowed ? std::move(release.url) : std::string(),
        .announcements = std::move(manifest->announcements),
    };
}

}  // namespace yelt::update

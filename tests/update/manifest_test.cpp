// The manifest's verification with a key pair made in the test: every refusal in its order, the
// interpretation into UpdateInfo, the version comparison and the download-address allowlist.

#include "update/manifest.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/base64.hpp"
#include "update/manifest_signer.hpp"
#include "update/update_info.hpp"

namespace yelt::update {
namespace {

using ::testing::HasSubstr;
using testing::manifest_json;
using testing::ManifestSigner;
using ::testing::StartsWith;

// The version the verifier compares each release against; a release is offered only when it parses
// higher than this.
constexpr std::string_view kRunning = "0.1.0";
constexpr std::string_view kUrl = "https://pelora.example/download";

class ManifestTest : public ::testing::Test {
  protected:
    // Every manifest check in this fixture runs against this signer's public key and the test
    // domain.
    std::expected<UpdateInfo, std::string> verify(std::string_view body) const {
        return verify_manifest(body, kRunning, signer_.trust());
    }
    std::string error_of(std::string_view body) const {
        auto r = verify(body);
        EXPECT_FALSE(r.has_value()) << body;
        // An accepted body returns a marker instead of an error, so a comparison with an expected
        // error shows the unexpected success.
        return r ? std::string("<accepted>") : r.error();
    }

    ManifestSigner signer_;
};

TEST_F(ManifestTest, ANewerSignedReleaseIsOfferedWithItsAnnouncementsInOrder) {
    auto body = signer_.envelope(
        manifest_json("0.2.0", kUrl, R"(Line \"one\"\nline two)",
                      R"([{"id":"b","title":"T2","body":"B2","severity":"warn","extra":1},)"
                      R"(["a","T1","B1"]])"));
    auto info = verify(body);
    ASSERT_TRUE(info) << info.error();
    // Announcements may be objects, whose unknown keys are dropped, or positional arrays of id,
    // title and body, where severity defaults to empty. They keep their manifest order, and the
    // notes' escapes are decoded and written again as JSON.
    EXPECT_EQ(update_info_to_json(*info),
              R"({"update_available":true,"version":"0.2.0","notes":"Line \"one\"\nline two",)"
              R"("url":"https://pelora.example/download","announcements":[)"
              R"({"id":"b","title":"T2","body":"B2","severity":"warn"},)"
              R"({"id":"a","title":"T1","body":"B1","severity":""}]})");
    // An empty UpdateInfo still serializes every field, with false, empty strings and an empty
    // list.
    EXPECT_EQ(update_info_to_json(UpdateInfo{}),
              R"({"update_available":false,"version":"","notes":"","url":"","announcements":[]})");
}

TEST_F(ManifestTest, TheRecordsReadInAnyOrderOrAsArraysWithDefaults) {
    // Keys in another order, an envelope key the reader does not know, and a manifest given as a
    // positional array whose release has no notes and which has no announcements.
    std::string payload = R"([1,{"desktop":["1.0.0","https://dl.pelora.example/x"]}])";
    // The envelope has its keys out of order plus an unknown kid. The payload's array form holds
    // the schema and a desktop release of version and URL only.
    std::string body = R"({"kid":"k1","sig":")" + base64::encode(signer_.sign(payload)) +
                       R"(","payload":")" + base64::encode(payload) + R"(","alg":"ed25519"})";
    auto info = verify(body);
    ASSERT_TRUE(info) << info.error();
    // Missing notes and announcements default to empty. A URL on a subdomain of the test domain is
    // kept.
    EXPECT_EQ(*info, (UpdateInfo{true, "1.0.0", "", "https://dl.pelora.example/x", {}}));
}

TEST_F(ManifestTest, TheSizeLimitIsCheckedOnTheWholeTextFirst) {
    std::string body = signer_.envelope(manifest_json("0.2.0", kUrl));
    // Spaces are allowed around the envelope, so padding with them makes a body of exactly
    // kMaxManifestBytes that still verifies. One more byte is refused.
    std::string at_limit = body + std::string(kMaxManifestBytes - body.size(), ' ');
    EXPECT_TRUE(verify(at_limit).has_value());
    EXPECT_EQ(error_of(at_limit + " "), kManifestTooLarge);
    // Too large wins over anything else wrong with the text.
    EXPECT_EQ(error_of(std::string(kMaxManifestBytes + 1, 'x')), kManifestTooLarge);
}

TEST_F(ManifestTest, EachCheckRefusesWithItsOwnTextInOrder) {
    const std::string payload = manifest_json("0.2.0", kUrl);
    const std::string good_payload = base64::encode(payload);
    const std::string good_sig = base64::encode(signer_.sign(payload));
    auto env = [](std::string_view alg, std::string_view p, std::string_view s) {
        return ManifestSigner::envelope_of(alg, p, s);
    };
    std::string unpadded = good_payload;
    // Stripping the '=' padding leaves base64 that decodes under a lenient decoder; the assert
    // makes sure the payload's encoding actually had padding to strip.
    while (unpadded.ends_with('='))
        unpadded.pop_back();
    ASSERT_NE(unpadded, good_payload) << "the test payload needs padding";
    // "???~~~" puts "/" and "+" into the standard form.
    const std::string odd_payload = manifest_json("0.2.0", kUrl, "???~~~");
    // The URL-safe alphabet with its padding restored differs from the standard form only in its
    // characters, and the verifier refuses it.
    std::string url_safe = base64::encode_url(odd_payload);
    while (url_safe.size() % 4 != 0)
        url_safe += '=';
    ASSERT_NE(url_safe, base64::encode(odd_payload));
    // Makes n bytes of base64 that decode cleanly, so only the decoded signature's length or
    // content can be wrong.
    auto sig_of = [](std::size_t n) { return base64::encode(std::vector<std::uint8_t>(n, 7)); };

    struct Case {
        std::string body;
        std::string error;
    };
    // The checks run in a fixed order. The algorithm comes first and is case-sensitive, which is
    // why an empty algorithm is reported ahead of the unreadable fields. Then come payload base64,
    // signature base64, a length of exactly 64 bytes, and finally verification. Both a good
    // signature over other bytes and a changed payload fail with kSignatureInvalid.
    const std::vector<Case> cases = {
        {env("Ed25519", good_payload, good_sig), "unexpected signature algorithm 'Ed25519'"},
        {env("", "%%%", "%%%"), "unexpected signature algorithm ''"},
        {env("ed25519", unpadded, good_sig), std::string(kPayloadNotBase64)},
        {env("ed25519", url_safe, base64::encode(signer_.sign(odd_payload))),
         std::string(kPayloadNotBase64)},
        {env("ed25519", " " + good_payload, good_sig), std::string(kPayloadNotBase64)},
        {env("ed25519", good_payload, good_sig.substr(1)), std::string(kSignatureNotBase64)},
        {env("ed25519", good_payload, sig_of(63)), std::string(kSignatureLength)},
        {env("ed25519", good_payload, sig_of(65)), std::string(kSignatureLength)},
        {env("ed25519", good_payload, sig_of(64)), std::string(kSignatureInvalid)},
        // A correct signature over other bytes, and a changed payload.
        {env("ed25519", base64::encode(payload + " "), good_sig), std::string(kSignatureInvalid)},
        {env("ed25519", good_payload, base64::encode(signer_.sign(payload + " "))),
         std::string(kSignatureInvalid)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of(c.body), c.error) << c.body;
}

TEST_F(ManifestTest, AnUnreadableEnvelopeNamesWhatTheReaderFound) {
    const std::string good = signer_.envelope(manifest_json("0.2.0", kUrl));
    struct Case {
        std::string body;
        std::string detail;
    };
    // The envelope reader refuses a repeated key, unlike window requests. It also refuses a
    // missing sig, null where a string is needed, an array form with a fourth item, and empty
    // input. Each error carries the reader's own detail after the common prefix.
    const std::vector<Case> cases = {
        {good + " x", "trailing characters"},
        {R"({"alg":"ed25519","alg":"ed25519","payload":"","sig":""})", "duplicate field `alg`"},
        {R"({"alg":"ed25519","payload":"")" + std::string("}"), "missing field `sig`"},
        {R"({"alg":"ed25519","payload":null,"sig":""})", "invalid type: unit value"},
        {R"(["ed25519","",""," "])", "invalid length 4"},
        {"", "EOF"},
    };
    for (const auto& c : cases) {
        auto error = error_of(c.body);
        EXPECT_THAT(error, StartsWith("manifest envelope unreadable: ")) << c.body;
        EXPECT_THAT(error, HasSubstr(c.detail)) << c.body;
    }
    // White space around the one value is allowed; so is an extra key.
    EXPECT_TRUE(verify(" \t\r\n" + good + "\n").has_value());
}

TEST_F(ManifestTest, TheBuiltInKeyIsCheckedAtEveryRun) {
    const std::string body = signer_.envelope(manifest_json("0.2.0", kUrl));
    // The public key comes from trust on every call, so each call here checks a different key
    // against the same signed body.
    auto with_key = [&](std::string key) {
        auto r = verify_manifest(body, kRunning, ManifestTrust{std::move(key), "pelora.example"});
        return r ? std::string("<accepted>") : r.error();
    };
    EXPECT_EQ(with_key(""), kPubkeyLength);  // a build without a key refuses every manifest
    // A key that is not base64 and a key of the wrong decoded length get separate texts; an empty
    // key is reported as a length error.
    EXPECT_EQ(with_key("not base64!"), kPubkeyNotBase64);
    EXPECT_EQ(with_key(base64::encode(std::vector<std::uint8_t>(31, 1))), kPubkeyLength);
    EXPECT_THAT(with_key(base64::encode(std::vector<std::uint8_t>(32, 0))),
                StartsWith("update pubkey rejected: "));
    // Another valid key: the signature does not verify.
    EXPECT_EQ(with_key(ManifestSigner().public_key_b64()), kSignatureInvalid);
    EXPECT_EQ(with_key(signer_.public_key_b64()), "<accepted>");
}

TEST_F(ManifestTest, TheSignedManifestMustBeReadableAndOfSchemaOne) {
    struct Case {
        std::string payload;
        std::string error_start;
    };
    // Invalid UTF-8 in the payload, or in a string inside it, makes the manifest unreadable. So do
    // a missing announcement title and null announcements. The schema must be an unsigned 32-bit
    // number, so -1 and 2^32 are unreadable. Schema 0 with no desktop release is unreadable rather
    // than unsupported, because the record is read whole before its schema is compared.
    const std::vector<Case> cases = {
        {"not json", "manifest unreadable: "},
        {"\xff\xfe", "manifest unreadable: "},
        {R"({"schema":1,"latest":{"desktop":{"version":"\xff","url":"u"}}})",
         "manifest unreadable: "},
        {R"({"schema":1,"latest":{"desktop":{"version":"1","url":"u"}},)"
         R"("announcements":[{"id":"a","body":"b"}]})",
         "manifest unreadable: missing field `title`"},
        {R"({"schema":1,"latest":{"desktop":{"version":"1","url":"u"}},"announcements":null})",
         "manifest unreadable: invalid type: unit value"},
        {R"({"schema":-1,"latest":{"desktop":{"version":"1","url":"u"}}})",
         "manifest unreadable: "},
        {R"({"schema":4294967296,"latest":{"desktop":{"version":"1","url":"u"}}})",
         "manifest unreadable: "},
        {R"({"latest":{"desktop":{"version":"1","url":"u"}}})",
         "manifest unreadable: missing field `schema`"},
        {R"({"schema":2,"latest":{"desktop":{"version":"1","url":"u"}}})",
         "manifest schema 2 is not supported"},
        {R"({"schema":0,"latest":{}})", "manifest unreadable: missing field `desktop`"},
    };
    for (const auto& c : cases)
        EXPECT_THAT(error_of(signer_.envelope(c.payload)), StartsWith(c.error_start)) << c.payload;
    EXPECT_EQ(error_of(signer_.envelope(
                  R"({"schema":2,"latest":{"desktop":{"version":"1","url":"u"}}})")),
              "manifest schema 2 is not supported");
}

TEST_F(ManifestTest, OnlyANewerReleaseOnTheDownloadDomainIsOffered) {
    struct Case {
        std::string version;
        std::string url;
        bool available;
        bool url_kept;
    };
    // A release is offered only when its version parses higher than the running 0.1.0. "0.2" reads
    // as 0.2.0 and "1" as 1.0.0, while "v0.1.0" reads as 0.1.0 and so is equal.
    const std::vector<Case> cases = {
        {"0.1.1", std::string(kUrl), true, true},
        {"0.2", std::string(kUrl), true, true},
        {"1", std::string(kUrl), true, true},
        {"0.1.0", std::string(kUrl), false, true},
        {"0.0.9", std::string(kUrl), false, true},
        // A leading letter makes the first piece 0; the rest still counts.
        {"v0.1.0", std::string(kUrl), false, true},
        {"v0.2.0", std::string(kUrl), true, true},
        {"0.2.0", "https://evil.example/download", false, false},
        {"0.0.1", "http://pelora.example/download", false, false},
    };
    for (const auto& c : cases) {
        auto info = verify(signer_.envelope(manifest_json(c.version, c.url, "n")));
        ASSERT_TRUE(info) << info.error();
        EXPECT_EQ(info->update_available, c.available) << c.version << " " << c.url;
        EXPECT_EQ(info->version, c.version);
        EXPECT_EQ(info->notes, "n");
        // A URL off the domain, or on http, is blanked and the release is not offered even when
        // newer. Its version and notes are still returned.
        EXPECT_EQ(info->url, c.url_kept ? c.url : "") << c.url;
    }
}

TEST(ParseVersion, ReadsThreeUnsignedPiecesAndCountsAnythingElseAsZero) {
    struct Case {
        const char* text;
        VersionTriple expected;
    };
    // The whole text is trimmed of white space, including a non-ASCII space, and then split on
    // dots. Each of the first three pieces is read as an unsigned 32-bit number with an optional
    // '+'. Any piece that does not read whole, overflows, is empty or has a sign or space in it
    // counts as 0, and pieces past the third are ignored. For example, "+.1.." gives 0, then 1,
    // then 0 from the empty third piece.
    const Case cases[] = {
        {"1.2.3", {1, 2, 3}},
        {"1.2", {1, 2, 0}},
        {"1.2.3.4", {1, 2, 3}},
        {" \t1.2.3\u3000\n", {1, 2, 3}},
        {"+1", {1, 0, 0}},
        {"v1.2", {0, 2, 0}},
        {"1.2.3-beta", {1, 2, 0}},
        {"-1.0.0", {0, 0, 0}},
        {"", {0, 0, 0}},
        {"4294967296.1", {0, 1, 0}},
        {"4294967295.007.+8", {4294967295u, 7, 8}},
        {"1. 2.3", {1, 0, 3}},
        {"+.1..", {0, 1, 0}},
        {"99999999999999999999999.1.1", {0, 1, 1}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_version(c.text), c.expected) << '"' << c.text << '"';
}

TEST(DownloadUrl, AllowsHttpsPagesOnTheDomainOnly) {
    constexpr std::string_view kDomain = "pelora.example";
    // The host may equal the domain in any letter case or end in a dot followed by it, and
    // anything after a colon in the authority is accepted as a port. An '@' in the path is
    // allowed, and a trailing backslash after the domain is accepted.
    const char* allowed[] = {
        "https://pelora.example",          "https://pelora.example/download",
        "https://pelora.example?x=1",      "https://pelora.example#top",
        "https://pelora.example:8443/d",   "https://pelora.example:anything/d",
        "https://a.b.dl.pelora.example/d", "https://PeLoRa.EXAMPLE/d",
        "https://pelora.example/a@b",      "https://x-1.pelora.example/",
        "https://pelora.example\\",
    };
    // Refused cases include a scheme that is not lowercase https and a leading blank. So are user
    // info before the host, a domain that is only a suffix or prefix of the host, and a backslash
    // ending the host at evil.example. Host characters other than ASCII letters, digits, hyphens
    // and dots are refused, and so are a trailing dot and an empty host.
    const char* refused[] = {
        "HTTPS://pelora.example/d",
        "http://pelora.example/d",
        " https://pelora.example/d",
        "https://",
        "https://user@pelora.example/d",
        "https://pelora.example@evil.example/d",
        "https://pelora.example.evil.example/d",
        "https://evilpelora.example/d",
        "https://evil.example\\.pelora.example/d",
        "https://evil.example\\@pelora.example",
        "https://ev%69l.pelora.example/d",
        "https://evil_x.pelora.example/d",
        "https://\xc3\xa9.pelora.example/d",
        "https://ev il.pelora.example/d",
        "https://ev\til.pelora.example/d",
        "https://[::1].pelora.example/d",
        "https://pelora.examplE.",
        "https://:443/d",
    };
    for (const char* url : allowed)
        EXPECT_TRUE(is_allowed_download_url(url, kDomain)) << url;
    for (const char* url : refused)
        EXPECT_FALSE(is_allowed_download_url(url, kDomain)) << url;
}

TEST(SignatureErrorText, ReplacesEveryVerifierReasonWithOneText) {
    // Success passes through unchanged. Any reason from the verifier, such as "bad R", becomes the
    // single kSignatureInvalid text, so no verifier detail reaches the caller.
    EXPECT_TRUE(signature_error_text({}).has_value());
    EXPECT_EQ(signature_error_text(std::unexpected(std::string("bad R"))),
              std::unexpected(std::string(kSignatureInvalid)));
}

}  // namespace
}  // namespace yelt::update

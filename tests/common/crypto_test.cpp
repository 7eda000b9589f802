/*
 * Checks the crypto wrappers against published vectors. Fixed RFC cases are written inline, and
 * test vector files are read as JSON from the source tree. Each vector is decoded by the hex
 * helper and run through the function under test. Each file-driven test counts the vectors it
 * visits and compares the count to the file's numberOfTests, so a skipped group fails. Other tests
 * probe size limits, refused inputs such as short keys and all-zero X25519 results, and how
 * SecretBytes hands over and clones its buffer.
 */
#include "common/crypto.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace yelt::crypto {
namespace {

using ByteVector = std::vector<std::uint8_t>;

// Decodes two characters per byte, high nibble first: "0a" gives 0 * 16 + 10 = 10. Only digits and
// lowercase a-f map to their values. A final unpaired character is dropped, because the loop needs
// i + 1 in range.
ByteVector hex(std::string_view text) {
    auto nibble = [](char c) -> std::uint8_t {
        if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
        return static_cast<std::uint8_t>(c - 'a' + 10);
    };
    ByteVector out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(nibble(text[i]) << 4 | nibble(text[i + 1])));
    return out;
}

// Copies a byte view into an owning vector so gtest can compare and print it with EXPECT_EQ.
ByteVector to_vector(Bytes bytes) {
    return {bytes.begin(), bytes.end()};
}

// A Wycheproof vector file copied beside the tests.
nlohmann::json wycheproof(std::string_view name) {
    const std::string path =
        std::string(YELT_SOURCE_DIR) + "/tests/common/data/wycheproof/" + std::string(name);
    std::ifstream in(path);
    // EXPECT rather than ASSERT, so a missing file or bad JSON is reported and the caller goes on
    // with whatever the parse returned.
    EXPECT_TRUE(in.good()) << path;
    // Passing false for allow_exceptions makes bad JSON come back as a discarded value instead of
    // throwing.
    auto doc = nlohmann::json::parse(in, nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << path;
    return doc;
}

// json::at throws when the key is missing, so an absent field fails the test instead of feeding an
// empty input.
ByteVector field(const nlohmann::json& test, const char* key) {
    return hex(test.at(key).get<std::string>());
}

TEST(Crypto, Sha256KnownDigests) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The raw digest from sha256 must equal the bytes that the hex form spells.
    EXPECT_EQ(to_vector(sha256("abc")),
              hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

TEST(Crypto, Sha256InPiecesMatchesOneCallAndStartsOver) {
    // 100000 bytes in 4099-byte slices gives 24 full slices and a last one of 1624 bytes; substr
    // clamps that last slice to the end of the text.
    const std::string data(100000, 'x');
    Sha256 hasher;
    for (std::size_t at = 0; at < data.size(); at += 4099)
        hasher.update(as_bytes(std::string_view(data).substr(at, 4099)));
    EXPECT_EQ(hasher.finish_hex(), sha256_hex(data));
    // The same hasher is fed again after finish. Matching sha256("abc") shows that finish leaves
    // it in its starting state, with none of the earlier data carried over.
    hasher.update(as_bytes("abc"));
    EXPECT_EQ(hasher.finish(), sha256("abc"));
}

// RFC 4231, every case; case 5 compares the first 128 bits, cases 6 and 7 use a key longer than
// the hash block.
TEST(Crypto, HmacSha256Rfc4231) {
    // Tags are kept as hex text because their lengths differ between cases.
    struct Case {
        ByteVector key;
        ByteVector data;
        std::string tag;
    };
    const std::vector<Case> cases = {
        {ByteVector(20, 0x0b), to_vector(as_bytes("Hi There")),
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {to_vector(as_bytes("Jefe")), to_vector(as_bytes("what do ya want for nothing?")),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {ByteVector(20, 0xaa), ByteVector(50, 0xdd),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {hex("0102030405060708090a0b0c0d0e0f10111213141516171819"), ByteVector(50, 0xcd),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {ByteVector(20, 0x0c), to_vector(as_bytes("Test With Truncation")),
         "a3b6167473100ee06e0c796c2955552b"},
        {ByteVector(131, 0xaa),
         to_vector(as_bytes("Test Using Larger Than Block-Size Key - Hash Key First")),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {ByteVector(131, 0xaa),
         to_vector(as_bytes("This is a test using a larger than block-size key and a larger "
                            "than block-size data. The key needs to be hashed before being "
                            "used by the HMAC algorithm.")),
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const ByteVector expected = hex(cases[i].tag);
        const Sha256Digest tag = hmac_sha256(cases[i].key, cases[i].data);
        // Only the first expected.size() bytes of the tag are compared. Case 5, with 32 hex
        // digits, checks 16 bytes; the other cases check all 32.
        EXPECT_EQ(ByteVector(tag.begin(), tag.begin() + expected.size()), expected)
            << "case " << i + 1;
    }
}

TEST(Crypto, HkdfSha256Rfc5869Case1) {
    const ByteVector ikm(22, 0x0b);
    const ByteVector salt = hex("000102030405060708090a0b0c");
    const ByteVector info = hex("f0f1f2f3f4f5f6f7f8f9");
    const ByteVector okm =
        hex("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");

    // Extract is checked alone against the RFC's PRK before expand uses it, so a failure points at
    // one step.
    const SecretBytes prk = hkdf_sha256_extract(salt, ikm);
    EXPECT_EQ(to_vector(prk.span()),
              hex("077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5"));
    // 42 bytes takes two 32-byte HMAC blocks, the second cut to 10 bytes.
    auto expanded = hkdf_sha256_expand(prk.span(), info, 42);
    ASSERT_TRUE(expanded.has_value()) << expanded.error();
    EXPECT_EQ(to_vector(expanded->span()), okm);
    // The one-call form must give the same 42 bytes as extract followed by expand.
    auto one_call = hkdf_sha256(salt, ikm, info, 42);
    ASSERT_TRUE(one_call.has_value());
    EXPECT_EQ(to_vector(one_call->span()), okm);
}

TEST(Crypto, HkdfRefusesOversizedOutputAndShortKey) {
    // An empty salt still yields a full-length PRK, which the expand calls below rely on.
    const SecretBytes prk = hkdf_sha256_extract({}, as_bytes("ikm"));
    // The limit is inclusive: exactly kHkdfMaxOutputBytes succeeds, and one byte more is refused.
    EXPECT_TRUE(hkdf_sha256_expand(prk.span(), {}, kHkdfMaxOutputBytes).has_value());
    EXPECT_FALSE(hkdf_sha256_expand(prk.span(), {}, kHkdfMaxOutputBytes + 1).has_value());
    // A PRK one byte shorter than a SHA-256 digest is refused, even though the requested length is
    // valid.
    EXPECT_FALSE(hkdf_sha256_expand(prk.span().first(31), {}, 32).has_value());
    // Zero output bytes is a success that returns an empty buffer, not an error.
    auto empty = hkdf_sha256_expand(prk.span(), {}, 0);
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
}

TEST(Crypto, HkdfSha256Wycheproof) {
    const auto doc = wycheproof("hkdf_sha256_test.json");
    int checked = 0;
    for (const auto& group : doc.at("testGroups")) {
        for (const auto& test : group.at("tests")) {
            const int id = test.at("tcId").get<int>();
            // size is the requested output length in bytes.
            const auto size = test.at("size").get<std::size_t>();
            auto okm =
                hkdf_sha256(field(test, "salt"), field(test, "ikm"), field(test, "info"), size);
            if (test.at("result") == "valid") {
                // ASSERT, not EXPECT, because okm is dereferenced on the next line.
                ASSERT_TRUE(okm.has_value()) << "tcId " << id << ": " << okm.error();
                EXPECT_EQ(to_vector(okm->span()), field(test, "okm")) << "tcId " << id;
            } else {  // only output sizes above 255 blocks are invalid
                EXPECT_FALSE(okm.has_value()) << "tcId " << id;
            }
            ++checked;
        }
    }
    // Counting every visited test against numberOfTests catches a group or test the loops never
    // reached.
    EXPECT_EQ(checked, doc.at("numberOfTests").get<int>());
}

TEST(Crypto, HmacSha256Wycheproof) {
    const auto doc = wycheproof("hmac_sha256_test.json");
    int checked = 0;
    for (const auto& group : doc.at("testGroups")) {
        // tagSize is given in bits: 256 gives 32 bytes and 128 gives 16.
        const auto tag_bytes = group.at("tagSize").get<std::size_t>() / 8;
        for (const auto& test : group.at("tests")) {
            const int id = test.at("tcId").get<int>();
            const Sha256Digest full = hmac_sha256(field(test, "key"), field(test, "msg"));
            // Groups with a 128-bit tag size compare the leading half of the tag.
            const bool matches =
                constant_time_equal(Bytes(full).first(tag_bytes), field(test, "tag"));
            // Both directions are checked: a valid tag must match, and an invalid one must not.
            EXPECT_EQ(matches, test.at("result") == "valid") << "tcId " << id;
            ++checked;
        }
    }
    EXPECT_EQ(checked, doc.at("numberOfTests").get<int>());
}

TEST(Crypto, X25519Rfc7748KeyAgreement) {
    const ByteVector alice =
        hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    const ByteVector bob = hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    auto alice_public = x25519_public_key(alice);
    auto bob_public = x25519_public_key(bob);
    // ASSERT, so the dereferences below only run on keys that were actually produced.
    ASSERT_TRUE(alice_public && bob_public);
    EXPECT_EQ(to_vector(*alice_public),
              hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
    EXPECT_EQ(to_vector(*bob_public),
              hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
    // Each side combines its own secret with the other's public key; both must reach the RFC 7748
    // shared secret.
    auto shared_a = x25519_shared_secret(alice, *bob_public);
    auto shared_b = x25519_shared_secret(bob, *alice_public);
    ASSERT_TRUE(shared_a && shared_b);
    const ByteVector expected =
        hex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
    EXPECT_EQ(to_vector(shared_a->span()), expected);
    EXPECT_EQ(to_vector(shared_b->span()), expected);

    // Keys of the wrong length are refused: a 31-byte and a 16-byte secret, and a 33-byte public
    // key.
    EXPECT_FALSE(x25519_public_key(ByteVector(31, 1)).has_value());
    EXPECT_FALSE(x25519_shared_secret(alice, ByteVector(33, 9)).has_value());
    EXPECT_FALSE(x25519_shared_secret(ByteVector(16, 1), *bob_public).has_value());
}

TEST(Crypto, X25519RefusesAllZeroResult) {
    const ByteVector secret =
        hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    for (const char* low_order : {
             "0000000000000000000000000000000000000000000000000000000000000000",
             "0100000000000000000000000000000000000000000000000000000000000000",
             "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
         }) {
        // The wrapper must return an error for each listed public key rather than a shared secret.
        EXPECT_FALSE(x25519_shared_secret(secret, hex(low_order)).has_value()) << low_order;
    }
}

// Every vector must agree with the expected shared secret, except those whose shared secret is all
// zeros ("acceptable", flagged ZeroSharedSecret): those our wrapper refuses on purpose. Other
// "acceptable" vectors (twist points, non-canonical public keys) compute as RFC 7748 says.
TEST(Crypto, X25519Wycheproof) {
    const auto doc = wycheproof("x25519_test.json");
    int checked = 0;
    int refused = 0;
    for (const auto& group : doc.at("testGroups")) {
        for (const auto& test : group.at("tests")) {
            const int id = test.at("tcId").get<int>();
            const ByteVector expected = field(test, "shared");
            // A vector expects refusal exactly when its expected shared secret is all zero bytes.
            const bool zero_shared =
                std::all_of(expected.begin(), expected.end(), [](auto b) { return b == 0; });
            const auto& flags = test.at("flags");
            // Cross-checks that the file's ZeroSharedSecret flag and the all-zero expectation
            // agree, so the rule used below matches the file's own labels.
            EXPECT_EQ(zero_shared,
                      std::find(flags.begin(), flags.end(), "ZeroSharedSecret") != flags.end())
                << "tcId " << id;
            // No vector may be labelled invalid, since the branches below handle only outcomes
            // that compute or are refused for a zero result.
            ASSERT_NE(test.at("result"), "invalid") << "tcId " << id;
            auto shared = x25519_shared_secret(field(test, "private"), field(test, "public"));
            if (zero_shared) {
                EXPECT_FALSE(shared.has_value()) << "tcId " << id;
                ++refused;
            } else {
                ASSERT_TRUE(shared.has_value()) << "tcId " << id << ": " << shared.error();
                EXPECT_EQ(to_vector(shared->span()), expected) << "tcId " << id;
            }
            ++checked;
        }
    }
    EXPECT_EQ(checked, doc.at("numberOfTests").get<int>());
    // At least one refusal must occur, so the file exercises the zero-result branch and not only
    // the inline cases.
    EXPECT_GT(refused, 0);
}

TEST(Crypto, ChaCha20Poly1305Wycheproof) {
    const auto doc = wycheproof("chacha20_poly1305_test.json");
    int checked = 0;
    for (const auto& group : doc.at("testGroups")) {
        // ivSize is in bits; 96 bits is the 12-byte nonce.
        const bool nonce_ok = group.at("ivSize").get<int>() == 96;
        for (const auto& test : group.at("tests")) {
            const int id = test.at("tcId").get<int>();
            const ByteVector key = field(test, "key");
            const ByteVector nonce = field(test, "iv");
            const ByteVector aad = field(test, "aad");
            const ByteVector msg = field(test, "msg");
            ByteVector sealed = field(test, "ct");
            const ByteVector tag = field(test, "tag");
            // The API works on ciphertext with the tag appended, so the file's separate ct and tag
            // are joined in that order.
            sealed.insert(sealed.end(), tag.begin(), tag.end());

            auto opened = chacha20poly1305_open(key, nonce, sealed, aad);
            // Both calls run for every vector, but the seal output is compared only in the valid
            // branch.
            auto made = chacha20poly1305_seal(key, nonce, msg, aad);
            if (!nonce_ok) {
                // Only the 12-byte nonce of RFC 8439 is accepted.
                EXPECT_FALSE(opened.has_value()) << "tcId " << id;
                EXPECT_FALSE(made.has_value()) << "tcId " << id;
            } else if (test.at("result") == "valid") {
                ASSERT_TRUE(opened.has_value()) << "tcId " << id << ": " << opened.error();
                EXPECT_EQ(*opened, msg) << "tcId " << id;
                ASSERT_TRUE(made.has_value()) << "tcId " << id;
                // Sealing the message must reproduce the file's ciphertext and tag byte for byte,
                // so seal is deterministic for a given key and nonce.
                EXPECT_EQ(*made, sealed) << "tcId " << id;
            } else {  // a modified tag
                EXPECT_FALSE(opened.has_value()) << "tcId " << id;
            }
            ++checked;
        }
    }
    EXPECT_EQ(checked, doc.at("numberOfTests").get<int>());
}

TEST(Crypto, ChaCha20Poly1305RefusesBadInput) {
    // A fresh key and nonce are drawn each run, since the checks below need no fixed values.
    const SecretBytes key = SecretBytes::random(kAeadKeyBytes);
    const ByteVector nonce = random_bytes(kAeadNonceBytes);
    auto sealed = chacha20poly1305_seal(key, nonce, as_bytes("secret text"));
    ASSERT_TRUE(sealed.has_value());
    // 11 is the length of "secret text"; sealing adds exactly one tag.
    ASSERT_EQ(sealed->size(), 11 + kAeadTagBytes);

    auto opened = chacha20poly1305_open(key, nonce, *sealed);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(std::string(opened->begin(), opened->end()), "secret text");

    ByteVector flipped = *sealed;
    // Flipping one bit of the first ciphertext byte must make the tag check fail.
    flipped[0] ^= 1;
    EXPECT_FALSE(chacha20poly1305_open(key, nonce, flipped).has_value());
    // The same sealed bytes must fail to open with AAD that was not used when sealing, and with
    // another random nonce.
    EXPECT_FALSE(chacha20poly1305_open(key, nonce, *sealed, as_bytes("aad")).has_value());
    EXPECT_FALSE(chacha20poly1305_open(key, random_bytes(12), *sealed).has_value());
    // Input shorter than a tag cannot hold one and is refused.
    EXPECT_FALSE(
        chacha20poly1305_open(key, nonce, Bytes(*sealed).first(kAeadTagBytes - 1)).has_value());
    // A 31-byte key is refused by both open and seal.
    EXPECT_FALSE(chacha20poly1305_open(key.span().first(31), nonce, *sealed).has_value());
    EXPECT_FALSE(chacha20poly1305_seal(key.span().first(31), nonce, {}).has_value());

    // An empty message seals to just the tag, and that tag opens back to an empty result.
    auto empty = chacha20poly1305_seal(key, nonce, {});
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->size(), kAeadTagBytes);
    auto empty_opened = chacha20poly1305_open(key, nonce, *empty);
    ASSERT_TRUE(empty_opened.has_value());
    EXPECT_TRUE(empty_opened->empty());
}

// libsodium verifies strictly (S below the group order, R and the key not of small order, canonical
// key, cofactorless equation), which is what every "valid"/"invalid" label here expects.
TEST(Crypto, Ed25519Wycheproof) {
    const auto doc = wycheproof("ed25519_test.json");
    int checked = 0;
    for (const auto& group : doc.at("testGroups")) {
        const ByteVector public_key = hex(group.at("publicKey").at("pk").get<std::string>());
        // Each group carries one public key shared by all its tests, and every such key must pass
        // the strict check.
        auto key_ok = ed25519_check_public_key(public_key);
        EXPECT_TRUE(key_ok.has_value()) << key_ok.error();
        for (const auto& test : group.at("tests")) {
            const int id = test.at("tcId").get<int>();
            auto verified = ed25519_verify(field(test, "sig"), field(test, "msg"), public_key);
            // verify reports success through has_value, which must be true exactly when the label
            // is valid.
            EXPECT_EQ(verified.has_value(), test.at("result") == "valid") << "tcId " << id;
            ++checked;
        }
    }
    EXPECT_EQ(checked, doc.at("numberOfTests").get<int>());
}

TEST(Crypto, Ed25519PublicKeyCheck) {
    struct Case {
        const char* key;
        bool ok;
    };
    const Case cases[] = {
        // RFC 8032 test 1
        {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", true},
        // the neutral element (small order)
        {"0100000000000000000000000000000000000000000000000000000000000000", false},
        // y = 2 is not on the curve
        {"0200000000000000000000000000000000000000000000000000000000000000", false},
        // y = p, a non-canonical encoding of y = 0
        {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ed25519_check_public_key(hex(c.key)).has_value(), c.ok) << c.key;
    // Wrong lengths are refused: a 31-byte key here, and a 33-byte key in verify with a 64-byte
    // zero signature and an empty message.
    EXPECT_FALSE(ed25519_check_public_key(ByteVector(31, 7)).has_value());
    EXPECT_FALSE(ed25519_verify(ByteVector(64), {}, ByteVector(33)).has_value());
}

TEST(Crypto, ConstantTimeEqual) {
    struct Case {
        std::string_view a;
        std::string_view b;
        bool equal;
    };
    const Case cases[] = {
        {"", "", true},
        {"token", "token", true},
        {"token", "tokeN", false},
        {"Token", "token", false},
        {"token", "toke", false},
        {"", "x", false},
    };
    for (const auto& c : cases) {
        // Each pair goes through both overloads, string_view and byte span, with the same expected
        // answer; pairs of unequal length, such as "token" against "toke", count as unequal.
        EXPECT_EQ(constant_time_equal(c.a, c.b), c.equal) << c.a << " / " << c.b;
        EXPECT_EQ(constant_time_equal(as_bytes(c.a), as_bytes(c.b)), c.equal);
    }
}

TEST(Crypto, RandomBytesAreFreshEachDraw) {
    const ByteVector a = random_bytes(32);
    const ByteVector b = random_bytes(32);
    ASSERT_EQ(a.size(), 32u);
    // Two separate draws are expected to differ, and a count of zero gives an empty vector.
    EXPECT_NE(a, b);
    EXPECT_TRUE(random_bytes(0).empty());
    const SecretBytes s = SecretBytes::random(32);
    EXPECT_EQ(s.size(), 32u);
    EXPECT_NE(to_vector(s.span()), ByteVector(32, 0));
}

TEST(Crypto, SecretBytesMovesWithoutLeavingACopy) {
    SecretBytes original(as_bytes("key material"));
    // The buffer address is kept to show that the move hands over the same storage.
    const std::uint8_t* buffer = original.data();
    SecretBytes moved(std::move(original));
    EXPECT_TRUE(original.empty());  // NOLINT(bugprone-use-after-move): checked on purpose
    // A moved-from SecretBytes holds no pointer, so the key stays reachable through one object
    // only.
    EXPECT_EQ(original.data(), nullptr);
    EXPECT_EQ(moved.data(), buffer);  // the same buffer changed hands; nothing was copied

    SecretBytes target = SecretBytes::random(8);
    // Move assignment onto a target that already holds 8 random bytes; afterwards the target holds
    // the moved text.
    target = std::move(moved);
    EXPECT_EQ(std::string(target.begin(), target.end()), "key material");
    // clone is the only way to duplicate a secret, since copying is deleted. It gives a separate
    // buffer with equal contents.
    const SecretBytes copy = target.clone();
    EXPECT_NE(copy.data(), target.data());
    EXPECT_TRUE(constant_time_equal(copy, target));
    // clear leaves the object empty.
    target.clear();
    EXPECT_TRUE(target.empty());
    // Copy construction and copy assignment fail to compile, so a secret can only be moved or
    // explicitly cloned.
    static_assert(!std::is_copy_constructible_v<SecretBytes>);
    static_assert(!std::is_copy_assignable_v<SecretBytes>);
}

}  // namespace
}  // namespace yelt::crypto

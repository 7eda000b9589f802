#include "common/base64.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/crypto.hpp"

namespace yelt::base64 {
namespace {

using ByteVector = std::vector<std::uint8_t>;

std::string sodium_encode(const ByteVector& bytes, int variant) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), variant), '\0');
    static const std::uint8_t kNothing = 0;
    sodium_bin2base64(out.data(), out.size(), bytes.empty() ? &kNothing : bytes.data(),
                      bytes.size(), variant);
    out.resize(out.size() - 1);  // its terminating zero
    return out;
}

struct DecodeCase {
    std::string_view text;
    std::optional<std::string_view> bytes;  // nullopt: refused
};

template <typename Decoder>
void expect_decoding(std::span<const DecodeCase> cases, Decoder decoder) {
    for (const auto& c : cases) {
        auto decoded = decoder(c.text);
        if (c.bytes) {
            ASSERT_TRUE(decoded.has_value()) << c.text;
            EXPECT_EQ(std::string(decoded->begin(), decoded->end()), *c.bytes) << c.text;
        } else {
            ASSERT_FALSE(decoded.has_value()) << c.text;
            EXPECT_EQ(decoded.error(), kInvalid);
        }
    }
}

TEST(Base64, EncoderAgreesWithLibsodiumOnEveryLength) {
    for (std::size_t size = 0; size <= 300; ++size) {
        const ByteVector bytes = crypto::random_bytes(size);
        const std::string standard = encode(bytes);
        const std::string url = encode_url(bytes);
        ASSERT_EQ(standard, sodium_encode(bytes, sodium_base64_VARIANT_ORIGINAL)) << size;
        ASSERT_EQ(url, sodium_encode(bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING)) << size;
        auto back = decode(standard);
        ASSERT_TRUE(back.has_value()) << size;
        EXPECT_EQ(*back, bytes);
        auto url_back = decode_url(url);
        ASSERT_TRUE(url_back.has_value()) << size;
        EXPECT_EQ(*url_back, bytes);
    }
}

TEST(Base64, KnownTexts) {
    EXPECT_EQ(encode(std::string_view("")), "");
    EXPECT_EQ(encode(std::string_view("f")), "Zg==");
    EXPECT_EQ(encode(std::string_view("fo")), "Zm8=");
    EXPECT_EQ(encode(std::string_view("foo")), "Zm9v");
    EXPECT_EQ(encode(std::string_view("foob")), "Zm9vYg==");
    EXPECT_EQ(encode(ByteVector{0xfb, 0xff}), "+/8=");
    EXPECT_EQ(encode_url(ByteVector{0xfb, 0xff}), "-_8");
    EXPECT_EQ(encode_url(std::string_view("f")), "Zg");
    EXPECT_EQ(encode(ByteVector(32, 0)).size(), 44u);
}

TEST(Base64, StandardDecodingIsStrict) {
    const DecodeCase cases[] = {
        {"", ""},
        {"Zg==", "f"},
        {"Zm8=", "fo"},
        {"Zm9v", "foo"},
        {"+/8=", "\xfb\xff"},
        // padding missing, short or long
        {"Zg", std::nullopt},
        {"Zg=", std::nullopt},
        {"Zg===", std::nullopt},
        {"Zm8==", std::nullopt},
        {"Zm9v=", std::nullopt},
        {"Zm9v====", std::nullopt},
        {"=", std::nullopt},
        {"====", std::nullopt},
        {"Z", std::nullopt},
        {"Zm9vY", std::nullopt},
        // non-zero bits after the last byte
        {"Zh==", std::nullopt},
        {"Zm9=", std::nullopt},
        // the URL-safe alphabet and other characters
        {"-_8=", std::nullopt},
        {"Zm9v!A==", std::nullopt},
        {"Zm9v\xc3\xa9", std::nullopt},
        {"Zm9\xff", std::nullopt},
        {"AAA\x80", std::nullopt},
        {"ZLEBsdC+WocEvQePmJUAH8A+jp+\xf0\xa5\xa0\xa5I3RKNmEbUhGY=", std::nullopt},
        // white space anywhere
        {"Zm9v\n", std::nullopt},
        {" Zm9v", std::nullopt},
        {"Zm 9v", std::nullopt},
        {"Zm9v\r\nYg==", std::nullopt},
        // anything after the end of the data
        {"Zg==Zg==", std::nullopt},
        {"Zm9vYg==x", std::nullopt},
        {std::string_view("Zm9v\0", 5), std::nullopt},
    };
    expect_decoding(cases, [](std::string_view text) { return decode(text); });
}

TEST(Base64, UrlDecodingIsStrict) {
    const DecodeCase cases[] = {
        {"", ""},
        {"Zg", "f"},
        {"Zm8", "fo"},
        {"-_8", "\xfb\xff"},
        {"Zg==", std::nullopt},  // no padding in this form
        {"Zm8=", std::nullopt},
        {"+/8", std::nullopt},  // the standard alphabet
        {"Zh", std::nullopt},   // non-zero trailing bits
        {"Z", std::nullopt},
        {"Zm9v ", std::nullopt},
        {"Zm9\xff", std::nullopt},
    };
    expect_decoding(cases, [](std::string_view text) { return decode_url(text); });
}

// A 32-byte key has exactly one accepted text: the last character before "=" carries two bits that
// must be zero, so of the characters that could stand there only those that encode other bytes
// pass.
TEST(Base64, KeyTextIsCanonical) {
    const ByteVector key = crypto::random_bytes(32);
    const std::string text = encode(key);
    ASSERT_EQ(text.size(), 44u);
    int accepted = 0;
    int same_key = 0;
    for (char c :
         std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")) {
        std::string variant = text;
        variant[42] = c;
        auto decoded = decode(variant);
        if (decoded) {
            ++accepted;
            same_key += *decoded == key ? 1 : 0;
        }
    }
    EXPECT_EQ(accepted, 16);
    EXPECT_EQ(same_key, 1);
}

TEST(Base64, PublicDecodingAcceptsAndRefusesExactlyWhatStrictDecodingDoes) {
    const std::string_view texts[] = {
        "",       "AA==",  "AAA=", "AAAA", "Zm9v",     "Zm9vYg==", "Zm9vYmE=", "+/+/",     "AB==",
        "AAB=",   "A",     "AA",   "AAA",  "AA=",      "A===",     "====",     "AA==AA==", "AA=A",
        "Zm9v\n", " Zm9v", "Zm9-", "Zm9_", "Zm9v====", "Zm\0v",    "=AAA",
    };
    for (std::string_view text : texts) {
        auto strict = decode(text);
        auto fast = decode_public(text);
        ASSERT_EQ(fast.has_value(), strict.has_value()) << text;
        if (strict) {
            EXPECT_EQ(*fast, *strict) << text;
        }
    }
    // Every length and content round-trips.
    for (std::size_t n = 0; n < 70; ++n) {
        std::vector<std::uint8_t> bytes(n);
        for (std::size_t i = 0; i < n; ++i)
            bytes[i] = static_cast<std::uint8_t>(i * 37 + n);
        auto back = decode_public(encode(bytes));
        ASSERT_TRUE(back) << n;
        EXPECT_EQ(*back, bytes);
    }
    // A byte outside the alphabet is refused (libsodium's decoder takes 0xFF for "/").
    EXPECT_FALSE(decode_public("Zm9\xff"));
    // A character that leaves non-zero bits over is refused by both.
    std::vector<std::uint8_t> appended{1, 2};
    EXPECT_FALSE(decode_public_append("AAB=", appended));
    EXPECT_EQ(appended, (std::vector<std::uint8_t>{1, 2}));
}

// The decoders behind decode_public on the same cases: every text the strict decoder takes or
// refuses, long enough that the wide one decodes blocks of 32 characters, with a bad character,
// "=" or white space placed at every position and padding of every kind at the end.
TEST(Base64, PortableAndWideDecodersAgreeWithStrictDecoding) {
    using Decoder = std::optional<std::size_t> (*)(std::string_view, std::uint8_t*);
    std::vector<std::pair<const char*, Decoder>> decoders{
        {"portable", detail::decode_public_portable}};
    if (detail::has_wide_decoder()) decoders.emplace_back("wide", detail::decode_public_wide);

    std::vector<std::string> texts;
    for (std::size_t n = 0; n < 200; ++n) {
        std::vector<std::uint8_t> bytes(n);
        for (std::size_t i = 0; i < n; ++i)
            bytes[i] = static_cast<std::uint8_t>(i * 151 + n * 7);
        texts.push_back(encode(bytes));
    }
    // Every character of the alphabet in every position of a block, and both ends of it.
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    texts.push_back(alphabet + alphabet + alphabet.substr(0, 32));
    texts.push_back(alphabet.substr(7) + alphabet + alphabet.substr(0, 41));
    const std::string base = texts[150];  // 200 characters, "=" at the end
    for (std::size_t at = 0; at < base.size(); ++at) {
        for (char bad :
             {'=', '-', '_', '\n', ' ', '\0', '\x80', '\xff', '.', ':', '@', '[', '`', '{'}) {
            std::string text = base;
            text[at] = bad;
            texts.push_back(std::move(text));
        }
    }
    // Lengths that are not a multiple of four, and padding in every wrong form.
    const std::string long_text = texts[120];  // 160 characters, no padding
    for (std::size_t cut = 1; cut < 8; ++cut)
        texts.push_back(long_text.substr(0, long_text.size() - cut));
    for (const char* tail : {"=", "==", "===", "A=", "A==", "AA=", "AB==", "AAB=", "A===", "=AAA"})
        texts.push_back(long_text.substr(0, long_text.size() - 4) + tail);

    for (const std::string& text : texts) {
        const auto strict = decode(text);
        for (const auto& [name, decoder] : decoders) {
            // Room beyond the capacity is filled with a marker that must stay untouched.
            std::vector<std::uint8_t> out(decoded_capacity(text.size()) + 16, 0xa5);
            const auto size = decoder(text, out.data());
            ASSERT_EQ(size.has_value(), strict.has_value()) << name << ": " << text;
            for (std::size_t i = decoded_capacity(text.size()); i < out.size(); ++i)
                ASSERT_EQ(out[i], 0xa5) << name << " wrote past the capacity: " << text;
            if (strict) {
                out.resize(*size);
                EXPECT_EQ(out, *strict) << name << ": " << text;
            }
        }
    }
}

}  // namespace
}  // namespace yelt::base64

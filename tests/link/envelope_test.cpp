#include "link/envelope.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/base64.hpp"
#include "link/inbound_dispatch.hpp"
#include "link/link_fixture.hpp"
#include "support/fake_phone.hpp"

namespace yelt::link {
namespace {

using test_support::Key32;

const Key32 kC2s = [] {
    Key32 key{};
    key.fill(0x11);
    return key;
}();
const Key32 kS2c = [] {
    Key32 key{};
    key.fill(0x22);
    return key;
}();

TEST(Envelope, ThePhoneAndThePcOpenEachOthersEnvelopes) {
    const std::string frame = R"({"v":1,"id":"x"})";
    auto sealed = seal_envelope(kS2c, frame);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->rfind(R"({"n":")", 0), 0u) << *sealed;
    EXPECT_EQ(read_envelope(*sealed)->n.size(), 16u);
    EXPECT_EQ(test_support::phone_open(kS2c, *sealed), frame);
    // Two seals of the same text differ: every envelope has its own nonce.
    EXPECT_NE(*sealed, *seal_envelope(kS2c, frame));

    auto opened = open_envelope(kC2s, *read_envelope(test_support::phone_seal(kC2s, frame)));
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->plaintext, frame);
    // A reflected envelope does not open with the other direction's key.
    EXPECT_EQ(open_envelope(kC2s, *read_envelope(*sealed)).error(),
              "decryption/authentication failed");
}

TEST(Envelope, OpeningChecksEachPartInOrder) {
    const Envelope good = *read_envelope(test_support::phone_seal(kC2s, "frame"));
    auto bytes = *base64::decode(good.c);
    bytes[0] ^= 1;
    auto truncated = *base64::decode(good.c);
    truncated.pop_back();
    struct Case {
        Envelope envelope;
        std::string_view error;
    };
    const Case cases[] = {
        {{base64::encode(std::string(8, 'n')), "!!"}, "nonce must be 12 bytes"},
        {{base64::encode(std::string(16, 'n')), good.c}, "nonce must be 12 bytes"},
        {{"AAAAAAAAAAAAAAA-", good.c}, "bad nonce base64"},
        {{good.n + "=", good.c}, "bad nonce base64"},
        {{"AAAAAAAAAAAAAAA", good.c}, "bad nonce base64"},
        {{good.n, good.c + "="}, "bad ciphertext base64"},
        {{good.n, base64::encode(bytes)}, "decryption/authentication failed"},
        {{good.n, base64::encode(truncated)}, "decryption/authentication failed"},
    };
    for (const Case& c : cases) {
        auto opened = open_envelope(kC2s, c.envelope);
        ASSERT_FALSE(opened) << c.envelope.n;
        EXPECT_EQ(opened.error(), c.error) << c.envelope.n << " " << c.envelope.c;
    }
}

TEST(Envelope, Reading) {
    EXPECT_EQ(read_envelope(R"(["a","b"])"), (Envelope{"a", "b"}));
    EXPECT_EQ(read_envelope(R"({"c":"b","x":1,"n":"a"})"), (Envelope{"a", "b"}));
    for (std::string_view bad :
         {R"({"n":"a"})", R"({"n":"a","n":"a","c":"b"})", R"({"n":1,"c":"b"})", "[]", "nonsense"}) {
        auto read = read_envelope(bad);
        ASSERT_FALSE(read) << bad;
    }
    EXPECT_NE(read_envelope(R"({"n":"a"})").error().find("c"), std::string::npos);
    EXPECT_EQ(envelope_to_json({"a", "b"}), R"({"n":"a","c":"b"})");
}

// A recorded message sent again is dropped with a warning; a session whose nonce memory is full
// asks to be closed.
TEST(Envelope, ReplaysAreDroppedWithAWarning) {
    auto logged = test::warnings_of([](LinkState& link) {
        const DeviceIdentity phone{"phone-a", "KA"};
        NonceMemory nonces(3);
        const std::string request = test_support::phone_seal(
            kC2s, wire_frame_to_json(new_wire_frame("phone-a", "pc", MsgKind::TaskRequest,
                                                    std::string("t1"), json::Value())));
        if (receive_sealed_text(link, phone, kC2s, nonces, request) != InboundText::Dispatched)
            return 3;
        if (receive_sealed_text(link, phone, kC2s, nonces, request) != InboundText::Replayed)
            return 4;
        if (receive_sealed_text(link, phone, kC2s, nonces, "{}") != InboundText::Skipped) return 5;
        if (receive_sealed_text(link, phone, kC2s, nonces, test_support::phone_seal(kC2s, "[1]")) !=
            InboundText::Skipped)
            return 6;
        // The third remembered nonce fills the memory.
        const std::string last = test_support::phone_seal(
            kC2s, wire_frame_to_json(new_wire_frame("phone-a", "pc", MsgKind::TaskCancel,
                                                    std::string("t1"), json::Value())));
        if (receive_sealed_text(link, phone, kC2s, nonces, last) != InboundText::NonceMemoryFull)
            return 7;
        return 0;
    });
    ASSERT_TRUE(logged) << logged.error();
    const std::string& all = *logged;
    for (std::string_view line : {
             " WARN yelt_desktop::link::server: link: replayed frame from phone-a dropped\n",
             " WARN yelt_desktop::link::server: link: non-envelope frame from phone-a: missing "
             "field `n`",
             " WARN yelt_desktop::link::server: link: bad envelope JSON from phone-a: ",
         })
        EXPECT_NE(all.find(line), std::string::npos) << line << "\n" << all;
}

}  // namespace
}  // namespace yelt::link

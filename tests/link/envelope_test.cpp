/*
 * Checks the sealed envelopes that carry frames between phone and PC, from the seal and open
 * primitives up to the session's handling of received text. Opening a text goes through several
 * stages, and each has its own warning: reading the envelope JSON, decoding and decrypting its
 * nonce and ciphertext, then parsing the plaintext as a wire frame. The refusal test runs every
 * case through one LinkState, one nonce memory, one SessionLines and one OpenBuffers, so each case
 * needs a fresh nonce. The last tests cover the replay memory: it never forgets a nonce it was
 * given, and it spreads nonces the phone chose alike across its slots.
 */
#include "link/envelope.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <cstring>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include "common/base64.hpp"
#include "link/inbound_dispatch.hpp"
#include "link/link_fixture.hpp"
#include "link/session_lines.hpp"
#include "support/fake_phone.hpp"

namespace yelt::link {
namespace {

using test_support::Key32;

// Fixed keys, one for each direction, filled with different bytes so that a text sealed for one
// direction cannot open with the other's key.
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

// A 12-byte nonce encodes to 16 base64 characters (12 / 3 * 4), which the length check on n relies
// on. The pc seals with kS2c and the phone helper opens with it; the phone seals with kC2s and
// open_envelope opens with it.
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

// Each case fails at a different stage, which shows the order of the checks. The first pairs an
// 8-byte nonce with the ciphertext "!!", which is not base64, and still gets the nonce error, so
// the length is checked before the ciphertext is decoded. "AAAAAAAAAAAAAAA-" holds a URL-alphabet
// character, n + "=" is 17 characters, and 15 characters is not a multiple of four.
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

// Both forms are accepted: a two-element array, and an object whose keys may come in any order and
// may sit beside unknown keys. The refused texts are a missing c, a duplicate n, a non-string n,
// an empty array and non-JSON. The error for a missing field names that field, and writing always
// puts n before c.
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

// One session's buffers serve every message: each opening leaves exactly its own plaintext there,
// whether the buffers grow, shrink or the text takes the record reader's way.
TEST(Envelope, ReusedBuffersHoldExactlyEachPlaintext) {
    // The sizes grow, then shrink, then end at zero, so a stale tail left in the reused buffer
    // would show up as a mismatch.
    OpenBuffers buffers;
    for (std::size_t size : {10, 29, 40, 41, 79, 300, 12, 599, 1000, 0}) {
        std::string plain(size, 'x');
        for (std::size_t i = 0; i < size; ++i)
            plain[i] = static_cast<char>('a' + i % 26);
        std::string text = test_support::phone_seal(kC2s, plain);
        // Odd sizes get an extra "x":[1] member inserted right after the opening brace, so half
        // the texts are not in the plain two-key form.
        if (size % 2 == 1) text.insert(1, " \"x\":[1],");
        auto nonce = open_envelope_text(kC2s, text, buffers);
        ASSERT_TRUE(nonce) << size << ": " << nonce.error().reason;
        // The nonce that is returned must re-encode to exactly the n field of the text.
        EXPECT_EQ(base64::encode(*nonce), read_envelope(text)->n);
        EXPECT_EQ(buffers.plaintext, plain) << size;
    }
}

// Every text the session refuses is warned about word for word, with the reader's position, and
// every form of a good envelope opens, whichever way the reader takes through it.
TEST(Envelope, EveryRefusedTextIsWarnedAboutWordForWord) {
    // The plaintext that every good envelope carries: a TaskRequest frame from phone-a to pc.
    const std::string frame = wire_frame_to_json(
        new_wire_frame("phone-a", "pc", MsgKind::TaskRequest, std::string("t1"), json::Value()));
    // Each good envelope has a nonce of its own, or the second would be a replay.
    auto sealed = [&](std::string_view plain = {}, const Key32& key = kC2s) {
        // With no text given, seals the standard frame. Every call seals again, so it draws a
        // fresh nonce.
        return *read_envelope(test_support::phone_seal(key, plain.empty() ? frame : plain));
    };
    auto text = [](std::string_view n, std::string_view c) {
        return R"({"n":")" + std::string(n) + R"(","c":")" + std::string(c) + R"("})";
    };
    // Flips one bit (0x40) in the decoded ciphertext byte from_end places from the end, then
    // re-encodes it, so the base64 stays valid and only authentication can catch the change.
    auto flipped = [&](std::size_t from_end) {
        const Envelope e = sealed();
        auto bytes = *base64::decode(e.c);
        bytes[bytes.size() - from_end] ^= 0x40;
        return text(e.n, base64::encode(bytes));
    };
    // Seals again until the ciphertext's base64 holds a '/', then writes each '/' as the JSON
    // escape \/. The reader must unescape it to get the same bytes back.
    auto escaped_slashes = [&] {
        Envelope e = sealed();
        while (e.c.find('/') == std::string::npos)
            e = sealed();
        std::string c;
        for (char ch : e.c)
            c += ch == '/' ? std::string(R"(\/)") : std::string(1, ch);
        return text(e.n, c);
    };
    // The first good case sends `whole`. Its parts, a.n and a.c, are then cut up to build the
    // malformed texts.
    const Envelope a = sealed();
    const std::string whole = text(a.n, a.c);
    const std::string nul(1, '\0');
    // The prefix for texts that do not read as an envelope at all.
    auto not_envelope = [](std::string_view why) {
        return "link: non-envelope frame from phone-a: " + std::string(why);
    };
    // The prefix for envelopes that read, but whose nonce or ciphertext fails to decode or
    // decrypt.
    auto undecryptable = [](std::string_view why) {
        return "link: failed to decrypt frame from phone-a: " + std::string(why);
    };
    // The prefix for envelopes that decrypt to something that does not parse as a wire frame.
    auto not_frame = [](std::string_view why) {
        return "link: bad envelope JSON from phone-a: " + std::string(why);
    };
    struct Case {
        std::string text;
        std::string warning;  // empty: the frame opens and is dispatched
    };
    const Case cases[] = {
        // Good envelopes in every form the reader allows.
        {whole, ""},
        {[&] {
             // Keys reversed: c comes before n.
             const Envelope e = sealed();
             return R"({"c":")" + e.c + R"(","n":")" + e.n + R"("})";
         }(),
         ""},
        {[&] {
             // Surrounding whitespace, spaces around the colon and an unknown member holding an
             // array and an object.
             const Envelope e = sealed();
             return " {\n\"n\" : \"" + e.n + "\",\t\"x\":[1,{}],\"c\":\"" + e.c + "\"}\r\n";
         }(),
         ""},
        {[&] {
             // The array form, [n, c].
             const Envelope e = sealed();
             return R"([")" + e.n + R"(",")" + e.c + R"("])";
         }(),
         ""},
        {[&] {
             const Envelope e = sealed();
             return text(fmt::format("\\u{:04x}", e.n[0]) + e.n.substr(1), e.c);
         }(),
         ""},
        {escaped_slashes(), ""},
        // Not envelopes.
        {"", not_envelope("EOF while parsing a value at line 1 column 0")},
        {"nonsense", not_envelope("expected ident at line 1 column 2")},
        {whole.substr(0, whole.size() - 1),
         not_envelope("EOF while parsing an object at line 1 column 250")},
        {whole.substr(0, whole.size() / 2),
         not_envelope("EOF while parsing a string at line 1 column 125")},
        {whole + " x", not_envelope("trailing characters at line 1 column 253")},
        {whole + "{}", not_envelope("trailing characters at line 1 column 252")},
        {whole + nul, not_envelope("trailing characters at line 1 column 252")},
        {nul + whole, not_envelope("expected value at line 1 column 1")},
        {text(a.n.substr(0, 4) + nul + a.n.substr(5), a.c),
         not_envelope(
             R"(control character (\u0000-\u001F) found while parsing a string at line 1 column 11)")},
        {text(a.n.substr(0, 4) + "\n" + a.n.substr(5), a.c),
         not_envelope(
             R"(control character (\u0000-\u001F) found while parsing a string at line 2 column 0)")},
        {text(a.n, a.c.substr(0, 4) + "\xff" + a.c.substr(5)),
         not_envelope("invalid unicode code point at line 1 column 34")},
        {R"({"n":")" + a.n + R"("})", not_envelope("missing field `c` at line 1 column 24")},
        {R"({"c":")" + a.c + R"("})", not_envelope("missing field `n` at line 1 column 228")},
        {R"({"n":1,"c":")" + a.c + R"("})",
         not_envelope("invalid type: integer `1`, expected a string at line 1 column 6")},
        {R"({"n":")" + a.n + R"(","c":null})",
         not_envelope("invalid type: unit value, expected a string at line 1 column 32")},
        {R"({"n":")" + a.n + R"(","c":["x"]})",
         not_envelope("invalid type: sequence, expected a string at line 1 column 28")},
        {R"({"n":")" + a.n + R"(","n":")" + a.n + R"(","c":")" + a.c + R"("})",
         not_envelope("duplicate field `n` at line 1 column 27")},
        {R"({"n":")" + a.n + R"(","c":")" + a.c + R"(","c":")" + a.c + R"("})",
         not_envelope("duplicate field `c` at line 1 column 254")},
        {R"({"n":")" + a.n + R"(","c":")" + a.c + R"(",})",
         not_envelope("trailing comma at line 1 column 252")},
        {R"({n:")" + a.n + R"(","c":")" + a.c + R"("})",
         not_envelope("expected value at line 1 column 3")},
        {R"({"n":')" + a.n + R"(',"c":")" + a.c + R"("})",
         not_envelope("expected value at line 1 column 6")},
        {R"([")" + a.n + R"("])",
         not_envelope(
             "invalid length 1, expected struct Envelope with 2 elements at line 1 column 20")},
        {R"([")" + a.n + R"(",")" + a.c + R"(",1])",
         not_envelope("invalid length 3, expected fewer elements in array at line 1 column 245")},
        {"[]",
         not_envelope(
             "invalid length 0, expected struct Envelope with 2 elements at line 1 column 2")},
        {"{}", not_envelope("missing field `n` at line 1 column 2")},
        {"null",
         not_envelope("invalid type: unit value, expected struct Envelope at line 1 column 4")},
        {"12",
         not_envelope("invalid type: integer `12`, expected struct Envelope at line 1 column 2")},
        {R"("text")",
         not_envelope(
             R"(invalid type: string "text", expected struct Envelope at line 1 column 6)")},
        // Envelopes that do not open.
        {text("AAAAAAAAAAAAAAA-", a.c), undecryptable("bad nonce base64")},
        {text("AAAAAAAAAAAAAAA_", a.c), undecryptable("bad nonce base64")},
        {text(a.n + "=", a.c), undecryptable("bad nonce base64")},
        {text(a.n.substr(0, 15), a.c), undecryptable("bad nonce base64")},
        {text(a.n.substr(0, 8) + " " + a.n.substr(9), a.c), undecryptable("bad nonce base64")},
        {text(base64::encode(std::string(8, 'n')), "!!"), undecryptable("nonce must be 12 bytes")},
        {text(base64::encode(std::string(16, 'n')), a.c), undecryptable("nonce must be 12 bytes")},
        {text(base64::encode(std::string(10, 'n')), a.c), undecryptable("nonce must be 12 bytes")},
        {text(a.n, a.c + "="), undecryptable("bad ciphertext base64")},
        {text(a.n, a.c.substr(1)), undecryptable("bad ciphertext base64")},
        {text(a.n, a.c.substr(0, a.c.size() - 4) + "A==="), undecryptable("bad ciphertext base64")},
        {text(a.n, "AAAA AAA"), undecryptable("bad ciphertext base64")},
        {text(a.n, ""), undecryptable("decryption/authentication failed")},
        {text(a.n, "AAAA"), undecryptable("decryption/authentication failed")},
        {flipped(1), undecryptable("decryption/authentication failed")},
        {flipped(17), undecryptable("decryption/authentication failed")},
        {[&] {
             // Sealed with the pc-to-phone key, so it fails authentication under kC2s even though
             // it is well formed.
             const Envelope e = sealed({}, kS2c);
             return text(e.n, e.c);
         }(),
         undecryptable("decryption/authentication failed")},
        // Envelopes that open to something other than a frame.
        {[&] {
             // A one-element array, where a WireFrame needs eight.
             const Envelope e = sealed("[1]");
             return text(e.n, e.c);
         }(),
         not_frame(
             "invalid length 1, expected struct WireFrame with 8 elements at line 1 column 3")},
        {[&] {
             // Trailing text after the frame JSON inside the plaintext is refused, just as it is
             // in the outer text.
             const Envelope e = sealed(frame + " x");
             return text(e.n, e.c);
         }(),
         not_frame("trailing characters at line 1 column 151")},
        {[&] {
             // The plaintext has lost its closing brace.
             const Envelope e = sealed(frame.substr(0, frame.size() - 1));
             return text(e.n, e.c);
         }(),
         not_frame("EOF while parsing an object at line 1 column 148")},
        {[&] {
             // The kind is matched with its case, so a capital T gives an unknown variant. The
             // expected text lists every accepted kind in order.
             std::string f = frame;
             f.replace(f.find("task.request"), 12, "Task.request");
             const Envelope e = sealed(f);
             return text(e.n, e.c);
         }(),
         not_frame(
             "unknown variant `Task.request`, expected one of `task.request`, `task.step`, "
             "`observation.request`, `observation`, `action`, `action.result`, `task.result`, "
             "`task.cancel`, `confirm.request`, `confirm.response`, `file.offer`, `file.accept`, "
             "`file.chunk`, `file.complete`, `ping`, `error`, `schedule.create`, "
             "`schedule.cancel`, `schedule.list`, `schedule.update`, `schedule.parse`, "
             "`schedule.draft`, `devices.roster`, `pair.auth` at line 1 column 118")},
        {[&] {
             // v must fit in an unsigned byte, so 300 is refused.
             std::string f = frame;
             f.replace(f.find(R"("v":1)"), 5, R"("v":300)");
             const Envelope e = sealed(f);
             return text(e.n, e.c);
         }(),
         not_frame("invalid value: integer `300`, expected u8 at line 1 column 8")},
        {[&] {
             // Inserts a first "ts" whose value is a string. The type error is reported before the
             // duplicate key is.
             std::string f = frame;
             f.replace(f.find(R"("ts":)"), 5, R"("ts":"1","ts":)");
             const Envelope e = sealed(f);
             return text(e.n, e.c);
         }(),
         not_frame(R"(invalid type: string "1", expected u64 at line 1 column 59)")},
        {[&] {
             // A repeated "to" key is refused as a duplicate.
             std::string f = frame;
             f.replace(f.find(R"("to":)"), 5, R"("to":"pc","to":)");
             const Envelope e = sealed(f);
             return text(e.n, e.c);
         }(),
         not_frame("duplicate field `to` at line 1 column 101")},
        {[&] {
             // A NUL after the frame counts as a trailing character, not as the end of the text.
             const Envelope e = sealed(frame + nul);
             return text(e.n, e.c);
         }(),
         not_frame("trailing characters at line 1 column 150")},
    };
    // The body runs against a LinkState, and the log it produced is returned. A non-zero return
    // becomes the error instead: here, the one-based index of the first case whose outcome
    // differed from the one its warning implies.
    auto logged = test::warnings_of([&](LinkState& link) {
        const DeviceIdentity phone{"phone-a", "KA"};
        NonceMemory nonces;
        asio::io_context io;
        // The session's line budget equals the number of cases, so every warning gets a line of
        // its own and none is folded into a summary.
        SessionLines lines(io.get_executor(), phone.device_id, std::size(cases));
        // One set of buffers serves all cases, as it would in a session.
        OpenBuffers buffers;
        int index = 0;
        for (const Case& c : cases) {
            ++index;
            const InboundText outcome =
                receive_sealed_text(link, phone, kC2s, nonces, lines, buffers, c.text);
            // A case with no warning must be dispatched. Every other case must be skipped; being
            // replayed or hitting a full nonce memory counts as a failure here.
            if (outcome != (c.warning.empty() ? InboundText::Dispatched : InboundText::Skipped))
                return index;
        }
        return 0;
    });
    ASSERT_TRUE(logged) << "case " << logged.error();
    std::vector<std::string> warnings;
    // Only lines that carry the server's warning prefix are kept. They are then compared, in
    // order, with the expected warnings.
    constexpr std::string_view kPrefix = " WARN yelt_desktop::link::server: ";
    std::istringstream lines(*logged);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t at = line.find(kPrefix);
        if (at != std::string::npos) warnings.push_back(line.substr(at + kPrefix.size()));
    }
    std::vector<std::string> expected;
    for (const Case& c : cases)
        if (!c.warning.empty()) expected.push_back(c.warning);
    EXPECT_EQ(warnings, expected);
}

// A recorded message sent again is dropped with a warning; a session whose nonce memory is full
// asks to be closed. Its line is one of the session's, within their budget (here the three lines
// before it), and the summary at the session's end counts it instead.
TEST(Envelope, ReplaysAreDroppedWithAWarning) {
    // A return code of 3 to 7 names the step whose outcome was wrong.
    auto logged = test::warnings_of([](LinkState& link) {
        const DeviceIdentity phone{"phone-a", "KA"};
        // Room for three nonces, and a session line budget of three.
        NonceMemory nonces(3);
        asio::io_context io;
        SessionLines lines(io.get_executor(), phone.device_id, 3);
        const std::string request = test_support::phone_seal(
            kC2s, wire_frame_to_json(new_wire_frame("phone-a", "pc", MsgKind::TaskRequest,
                                                    std::string("t1"), json::Value())));
        // The first delivery of a request is dispatched, and its nonce is remembered.
        if (receive_sealed_text(link, phone, kC2s, nonces, lines, request) !=
            InboundText::Dispatched)
            return 3;
        // The same text sent again carries a nonce already remembered, so it is dropped as a
        // replay.
        if (receive_sealed_text(link, phone, kC2s, nonces, lines, request) != InboundText::Replayed)
            return 4;
        // "{}" fails at the reading stage and is skipped.
        if (receive_sealed_text(link, phone, kC2s, nonces, lines, "{}") != InboundText::Skipped)
            return 5;
        // "[1]" decrypts, so its nonce is remembered, but it is skipped because it is not a frame.
        if (receive_sealed_text(link, phone, kC2s, nonces, lines,
                                test_support::phone_seal(kC2s, "[1]")) != InboundText::Skipped)
            return 6;
        // The third remembered nonce fills the memory.
        const std::string last = test_support::phone_seal(
            kC2s, wire_frame_to_json(new_wire_frame("phone-a", "pc", MsgKind::TaskCancel,
                                                    std::string("t1"), json::Value())));
        // Here the nonce memory holds three nonces, and this outcome asks for the session to be
        // closed.
        if (receive_sealed_text(link, phone, kC2s, nonces, lines, last) !=
            InboundText::NonceMemoryFull)
            return 7;
        return 0;
    });
    ASSERT_TRUE(logged) << logged.error();
    const std::string& all = *logged;
    // The first three warnings are printed in full. The fourth, past the budget of three, shows up
    // only as the count in the summary line.
    for (std::string_view line : {
             " WARN yelt_desktop::link::server: link: replayed frame from phone-a dropped\n",
             " WARN yelt_desktop::link::server: link: non-envelope frame from phone-a: missing "
             "field `n`",
             " WARN yelt_desktop::link::server: link: bad envelope JSON from phone-a: ",
             " WARN yelt_desktop::link::server: link: frames from phone-a: 1 more line left out\n",
         })
        EXPECT_NE(all.find(line), std::string::npos) << line << "\n" << all;
    // This text must not appear anywhere in the log of this session.
    EXPECT_EQ(all.find("frame allowance"), std::string::npos) << all;
}

// The nonce memory keeps every nonce across its growth, the all-zero one included, and knows each
// again; nonces that share their first bytes (one slot) are told apart by the rest.
TEST(Envelope, TheNonceMemoryKnowsEveryNonceItWasGiven) {
    // 5,000 random nonces, three that are all zero except the last byte (1, 2, 3), and the
    // all-zero nonce. Each one must be new when first remembered and known the second time, and
    // the size must not change on that second pass.
    NonceMemory nonces;
    std::vector<EnvelopeNonce> given;
    for (int i = 0; i < 5000; ++i) {
        EnvelopeNonce nonce{};
        const auto bytes = crypto::random_bytes(nonce.size());
        std::copy(bytes.begin(), bytes.end(), nonce.begin());
        given.push_back(nonce);
    }
    for (std::uint8_t last = 1; last <= 3; ++last) {
        EnvelopeNonce same_head{};
        same_head.back() = last;
        given.push_back(same_head);
    }
    given.push_back(EnvelopeNonce{});
    for (const auto& nonce : given)
        EXPECT_TRUE(nonces.remember(nonce));
    EXPECT_EQ(nonces.size(), given.size());
    for (const auto& nonce : given)
        EXPECT_FALSE(nonces.remember(nonce));
    EXPECT_EQ(nonces.size(), given.size());
}

// The phone picks the nonces: 80,000 that share their first eight bytes start their searches in as
// many different slots as random ones do, so that none costs more to remember.
TEST(Envelope, NoncesThatShareTheirHeadSpreadLikeRandomOnes) {
    // The mask 2^17 − 1 = 131,071 picks one of 131,072 slots.
    constexpr std::uint32_t kCount = 80'000;
    constexpr std::size_t kMask = (std::size_t{1} << 17) - 1;  // the table that holds them
    crypto::ShortHashKey key{};
    crypto::random_fill(key);
    std::set<std::size_t> random_slots;
    std::set<std::size_t> chosen_slots;
    // Each round hashes one random nonce and one chosen nonce with the same random key. A chosen
    // nonce has 0x5a in every byte, except that bytes 8 to 11 hold the counter i.
    for (std::uint32_t i = 0; i < kCount; ++i) {
        EnvelopeNonce nonce{};
        crypto::random_fill(nonce);
        random_slots.insert(nonce_home_slot(key, nonce, kMask));
        EnvelopeNonce chosen{};
        chosen.fill(0x5a);
        std::memcpy(chosen.data() + 8, &i, sizeof i);
        chosen_slots.insert(nonce_home_slot(key, chosen, kMask));
    }
    // About 59,900 of 131,072 slots for either; a hash of the first bytes alone would give one.
    EXPECT_GT(chosen_slots.size(), random_slots.size() * 95 / 100)
        << chosen_slots.size() << " slots against " << random_slots.size();
}

}  // namespace
}  // namespace yelt::link

/*
 * A scripted WebSocket client that plays the phone against the link server, or against a relay,
 * with its key schedule and sealing built straight on libsodium. Each blocking call starts one
 * Beast asynchronous operation and runs the private io_context until that operation ends or its
 * limit passes, so the phone needs no thread of its own. The usual order is connect, then
 * handshake, then send_frame and read_frame. hello_json stores a fresh ephemeral key that
 * handshake then relies on. The session keys and token_in_keys are set only when the WELCOME's
 * auth tag checks out.
 */
#include "support/fake_phone.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <cstring>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

namespace yelt::test_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// The protocol's constants, written out again on purpose: the phone is an independent party.
constexpr std::string_view kSalt = "qerb/k7/tidewatch";
constexpr std::string_view kC2sLabel = "pelora/link/v1/c2s-key";
constexpr std::string_view kS2cLabel = "pelora/link/v1/s2c-key";
constexpr std::string_view kAuthLabel = "pelora/auth1";

// Every entry point that uses libsodium calls this first. sodium_init is safe to repeat, and a
// failure stops the test process.
void init_sodium() {
    if (sodium_init() < 0) std::abort();
}

// Streaming HMAC-SHA256 of `msg` under a key of any length. It serves as HKDF-Extract when the key
// is the salt, and as the auth tag.
Key32 hmac(const std::uint8_t* key, std::size_t key_size, const std::vector<std::uint8_t>& msg) {
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, key, key_size);
    crypto_auth_hmacsha256_update(&state, msg.data(), msg.size());
    Key32 out{};
    crypto_auth_hmacsha256_final(&state, out.data());
    return out;
}

// HKDF-Expand for one 32-byte block: T(1) = HMAC(prk, label | 0x01). A single block covers the
// whole output, so the counter byte is always 1.
Key32 expand32(const Key32& prk, std::string_view label) {
    std::vector<std::uint8_t> info(label.begin(), label.end());
    info.push_back(1);
    return hmac(prk.data(), prk.size(), info);
}

// X25519 of our secret with the peer's public key. When crypto_scalarmult reports failure, the
// output is zeroed rather than left partly written.
Key32 dh(const Key32& secret, const Key32& peer) {
    Key32 out{};
    if (crypto_scalarmult(out.data(), secret.data(), peer.data()) != 0) out.fill(0);
    return out;
}

// Accepts only text that decodes to exactly 32 bytes. A wrong length or bad base64 gives nullopt,
// which handshake turns into an error.
std::optional<Key32> decode_key(std::string_view text) {
    auto bytes = phone_base64_decode(text);
    if (!bytes || bytes->size() != 32) return std::nullopt;
    Key32 key{};
    std::memcpy(key.data(), bytes->data(), 32);
    return key;
}

// Maps the three ends that tests compare against to short fixed words. Any other error keeps
// Boost's message.
std::string error_text(const beast::error_code& ec) {
    if (ec == websocket::error::closed) return "closed";
    if (ec == asio::error::eof) return "eof";
    if (ec == beast::error::timeout) return "timeout";
    return ec.message();
}

}  // namespace

PhoneKeyPair PhoneKeyPair::generate() {
    init_sodium();
    Key32 secret{};
    randombytes_buf(secret.data(), secret.size());
    return from_secret(secret);
}

PhoneKeyPair PhoneKeyPair::from_secret(const Key32& secret) {
    init_sodium();
    PhoneKeyPair pair;
    pair.secret = secret;
    crypto_scalarmult_base(pair.public_key.data(), secret.data());
    return pair;
}

std::string PhoneKeyPair::public_b64() const {
    return phone_base64(public_key.data(), public_key.size());
}

// sodium_base64_encoded_len counts the terminating NUL, so 32 bytes get a 45-byte buffer. The
// strlen trim then leaves the 44 characters of text.
std::string phone_base64(const std::uint8_t* data, std::size_t size) {
    init_sodium();
    const int variant = sodium_base64_VARIANT_ORIGINAL;
    std::string out(sodium_base64_encoded_len(size, variant), '\0');
    sodium_bin2base64(out.data(), out.size(), data, size, variant);
    out.resize(std::strlen(out.c_str()));
    return out;
}

// Decoded data is never longer than its text, so text.size() is enough room. With no ignore set
// and no end pointer, the whole text must be valid base64 or the call fails.
std::optional<std::string> phone_base64_decode(std::string_view text) {
    init_sodium();
    std::string out(text.size(), '\0');
    std::size_t size = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                          text.size(), nullptr, &size, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    out.resize(size);
    return out;
}

PhoneSessionKeys phone_session_keys(const Key32& ephemeral_secret, const Key32& static_secret,
                                    const Key32& pc_ephemeral, const Key32& pc_static,
                                    std::optional<std::string_view> token) {
    init_sodium();
    // The input keying material is DH1 | DH2 | DH3 (96 bytes), with the token bytes appended when
    // given. Both the order and the token's presence change every derived key.
    std::vector<std::uint8_t> ikm;
    for (const Key32& part : {dh(ephemeral_secret, pc_ephemeral), dh(static_secret, pc_ephemeral),
                              dh(ephemeral_secret, pc_static)})
        ikm.insert(ikm.end(), part.begin(), part.end());
    if (token) ikm.insert(ikm.end(), token->begin(), token->end());
    // Extract with the protocol salt as HMAC key, then one Expand per label gives three
    // independent 32-byte keys.
    const Key32 prk = hmac(reinterpret_cast<const std::uint8_t*>(kSalt.data()), kSalt.size(), ikm);
    return PhoneSessionKeys{expand32(prk, kC2sLabel), expand32(prk, kS2cLabel),
                            expand32(prk, kAuthLabel)};
}

Key32 phone_auth_tag(const Key32& auth, const Key32& phone_ephemeral, const Key32& pc_ephemeral) {
    std::vector<std::uint8_t> message(phone_ephemeral.begin(), phone_ephemeral.end());
    message.insert(message.end(), pc_ephemeral.begin(), pc_ephemeral.end());
    return hmac(auth.data(), auth.size(), message);
}

std::string phone_seal(const Key32& key, std::string_view plaintext,
                       const std::optional<std::array<std::uint8_t, 12>>& nonce) {
    init_sodium();
    std::array<std::uint8_t, 12> n{};
    if (nonce) {
        n = *nonce;
    } else {
        randombytes_buf(n.data(), n.size());
    }
    // The ChaCha20-Poly1305 IETF output is the ciphertext followed by its 16-byte tag, with no
    // associated data.
    std::vector<std::uint8_t> sealed(plaintext.size() + crypto_aead_chacha20poly1305_IETF_ABYTES);
    unsigned long long sealed_size = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(
        sealed.data(), &sealed_size, reinterpret_cast<const unsigned char*>(plaintext.data()),
        plaintext.size(), nullptr, 0, nullptr, n.data(), key.data());
    // ordered_json keeps "n" ahead of "c" in the text. Both fields are standard base64.
    return nlohmann::ordered_json{{"n", phone_base64(n.data(), n.size())},
                                  {"c", phone_base64(sealed.data(), sealed_size)}}
        .dump();
}

std::optional<std::string> phone_open(const Key32& key, std::string_view envelope) {
    // Parsing without exceptions yields a discarded value on bad JSON, which fails is_object. The
    // indexing below runs only once the value is known to be an object.
    auto parsed = nlohmann::json::parse(envelope, nullptr, false);
    if (!parsed.is_object() || !parsed["n"].is_string() || !parsed["c"].is_string())
        return std::nullopt;
    auto nonce = phone_base64_decode(parsed["n"].get<std::string>());
    auto sealed = phone_base64_decode(parsed["c"].get<std::string>());
    // A 12-byte nonce is required, and at least the 16-byte tag. Decryption fails if the tag does
    // not verify under `key`, so a wrong key or an altered byte gives nullopt.
    if (!nonce || nonce->size() != 12 || !sealed || sealed->size() < 16) return std::nullopt;
    std::string plain(sealed->size() - 16, '\0');
    unsigned long long plain_size = 0;
    if (crypto_aead_chacha20poly1305_ietf_decrypt(
            reinterpret_cast<unsigned char*>(plain.data()), &plain_size, nullptr,
            reinterpret_cast<const unsigned char*>(sealed->data()), sealed->size(), nullptr, 0,
            reinterpret_cast<const unsigned char*>(nonce->data()), key.data()) != 0)
        return std::nullopt;
    plain.resize(plain_size);
    return plain;
}

struct FakePhone::Impl {
    Impl(std::uint16_t p, PhoneKeyPair id) : port(p), identity(id), ws(ioc) {}

    // Runs one asynchronous operation to its end or to the limit.
    template <typename Start>
    beast::error_code run(std::chrono::milliseconds limit, Start start) {
        // The completion handler only records the error. Any extra completion arguments, such as
        // bytes transferred, are dropped.
        beast::error_code result;
        bool done = false;
        // The limit is set on the TCP layer's timer, so an operation still waiting when it fires
        // completes with a timeout error.
        beast::get_lowest_layer(ws).expires_after(limit);
        start([&](beast::error_code ec, auto&&...) {
            result = ec;
            done = true;
        });
        // The io_context stops once it runs out of work, so it must be restarted before every
        // operation. run then returns after this single operation completes.
        ioc.restart();
        ioc.run();
        // If run returned without the handler having run, the call is reported as a timeout.
        if (!done) result = beast::error::timeout;
        return result;
    }

    std::expected<void, std::string> write(std::string_view data, bool text) {
        // Through a relay, every message goes out as binary, because the relay's text messages are
        // its own.
        ws.text(text && !relay_room);
        auto ec = run(kPhoneWait, [&](auto handler) {
            ws.async_write(asio::buffer(data.data(), data.size()), std::move(handler));
        });
        if (ec) return std::unexpected(error_text(ec));
        return {};
    }

    asio::io_context ioc;
    std::uint16_t port;
    PhoneKeyPair identity;
    websocket::stream<beast::tcp_stream> ws;
    PhoneKeyPair ephemeral;
    PhoneSessionKeys keys;
    bool token_in_keys = false;
    std::optional<std::string> relay_room;
    std::optional<std::string> local_address;
};

FakePhone::FakePhone(std::uint16_t port, PhoneKeyPair identity)
    : impl_(std::make_unique<Impl>(port, identity)) {}

FakePhone::~FakePhone() = default;

const PhoneKeyPair& FakePhone::identity() const {
    return impl_->identity;
}

void FakePhone::via_relay(std::string room) {
    impl_->relay_room = std::move(room);
}

void FakePhone::from_address(std::string address) {
    impl_->local_address = std::move(address);
}

void FakePhone::send_whole_messages() {
    impl_->ws.auto_fragment(false);
}

std::expected<void, std::string> FakePhone::connect() {
    auto& impl = *impl_;
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), impl.port);
    // Binding before connecting picks the source address, with port 0 so the system still chooses
    // the port. Opening the socket here is what lets bind run before async_connect.
    if (impl.local_address) {
        auto& socket = beast::get_lowest_layer(impl.ws).socket();
        beast::error_code bind_ec;
        socket.open(tcp::v4(), bind_ec);
        if (!bind_ec)
            socket.bind(tcp::endpoint(asio::ip::make_address(*impl.local_address), 0), bind_ec);
        if (bind_ec) return std::unexpected("bind: " + error_text(bind_ec));
    }
    auto ec = impl.run(kPhoneWait, [&](auto handler) {
        beast::get_lowest_layer(impl.ws).async_connect(endpoint, std::move(handler));
    });
    if (ec) return std::unexpected("connect: " + error_text(ec));
    beast::error_code ignored;
    // Disabling Nagle keeps small frames from waiting for acknowledgements. A failure is ignored
    // since it affects only timing.
    beast::get_lowest_layer(impl.ws).socket().set_option(tcp::no_delay(true), ignored);
    const std::string host = "127.0.0.1:" + std::to_string(impl.port);
    // Through a relay, the room travels in the query, which the relay reads from the upgrade
    // target.
    const std::string target = impl.relay_room ? "/?room=" + *impl.relay_room : "/";
    ec = impl.run(kPhoneWait,
                  [&](auto handler) { impl.ws.async_handshake(host, target, std::move(handler)); });
    if (ec) return std::unexpected("upgrade: " + error_text(ec));
    // Allows incoming messages up to 64 MiB (64 << 20 = 67108864 bytes).
    impl.ws.read_message_max(64u << 20);
    return {};
}

std::expected<void, std::string> FakePhone::send_text(std::string_view text) {
    return impl_->write(text, true);
}

std::expected<void, std::string> FakePhone::send_binary(std::string_view bytes) {
    return impl_->write(bytes, false);
}

std::string FakePhone::frame_text(std::string_view text) {
    init_sodium();
    std::string frame;
    // Fourteen bytes covers the longest header: 2 fixed bytes, 8 length bytes and 4 mask bytes.
    frame.reserve(text.size() + 14);
    frame += static_cast<char>(0x81);  // the final frame of a text message
    const std::uint64_t size = text.size();
    const unsigned char masked = 0x80;  // a client masks what it sends
    // Example: 300 bytes takes the middle case, writing 0x80|126 and then 0x01 0x2C in big-endian
    // order. Under 126 the length fits in the second byte, and above 65535 it takes 8 bytes.
    if (size < 126) {
        frame += static_cast<char>(masked | size);
    } else if (size <= 0xffff) {
        frame += static_cast<char>(masked | 126);
        for (int shift = 8; shift >= 0; shift -= 8)
            frame += static_cast<char>((size >> shift) & 0xff);
    } else {
        frame += static_cast<char>(masked | 127);
        for (int shift = 56; shift >= 0; shift -= 8)
            frame += static_cast<char>((size >> shift) & 0xff);
    }
    std::array<unsigned char, 4> mask{};
    // randombytes_buf is why init_sodium runs at the top. The payload is XORed with the mask byte
    // by byte, cycling every four bytes.
    randombytes_buf(mask.data(), mask.size());
    frame.append(reinterpret_cast<const char*>(mask.data()), mask.size());
    for (std::size_t i = 0; i < text.size(); ++i)
        frame += static_cast<char>(static_cast<unsigned char>(text[i]) ^ mask[i % 4]);
    return frame;
}

std::expected<void, std::string> FakePhone::send_frames(std::string_view frames) {
    // Beneath the WebSocket stream, which is idle meanwhile: the bytes are whole frames already.
    constexpr std::size_t kWriteBytes = 256 * 1024;
    auto& socket = beast::get_lowest_layer(impl_->ws).socket();
    // Writes synchronously in 256 KiB slices until all bytes are out, or stops at the first error.
    for (std::size_t at = 0; at < frames.size(); at += kWriteBytes) {
        beast::error_code ec;
        asio::write(socket,
                    asio::buffer(frames.data() + at, std::min(kWriteBytes, frames.size() - at)),
                    ec);
        if (ec) return std::unexpected(error_text(ec));
    }
    return {};
}

std::expected<void, std::string> FakePhone::send_ping() {
    auto ec =
        impl_->run(kPhoneWait, [&](auto handler) { impl_->ws.async_ping({}, std::move(handler)); });
    if (ec) return std::unexpected(error_text(ec));
    return {};
}

std::expected<void, std::string> FakePhone::send_close() {
    auto ec = impl_->run(kPhoneWait, [&](auto handler) {
        impl_->ws.async_close(websocket::close_code::normal, std::move(handler));
    });
    if (ec) return std::unexpected(error_text(ec));
    return {};
}

std::expected<std::string, std::string> FakePhone::read_text(std::chrono::milliseconds limit) {
    auto& impl = *impl_;
    // Loops so that messages of the other kind are skipped rather than returned.
    for (;;) {
        beast::flat_buffer buffer;
        auto ec =
            impl.run(limit, [&](auto handler) { impl.ws.async_read(buffer, std::move(handler)); });
        if (ec) return std::unexpected(error_text(ec));
        // Through a relay the link's messages are the binary ones.
        if (impl.ws.got_text() != impl.relay_room.has_value())
            return beast::buffers_to_string(buffer.data());
    }
}

std::string FakePhone::hello_json(const HelloOptions& options) {
    auto& impl = *impl_;
    // Each call makes a new ephemeral key and stores it, so handshake must use the HELLO that this
    // call produced.
    impl.ephemeral = PhoneKeyPair::generate();
    nlohmann::json hello = {
        {"type", options.type},
        {"proto", options.proto},
        {"device_pubkey", impl.identity.public_b64()},
        {"ephemeral_pubkey", impl.ephemeral.public_b64()},
    };
    // Optional fields are left out entirely when unset, rather than sent as null.
    if (options.device_id) hello["device_id"] = *options.device_id;
    if (options.device_name) hello["device_name"] = *options.device_name;
    if (options.device_type) hello["device_type"] = *options.device_type;
    if (options.pairing_token) hello["pairing_token"] = *options.pairing_token;
    return hello.dump();
}

std::expected<std::string, std::string> FakePhone::handshake(const HelloOptions& options,
                                                             std::string_view pc_public_b64) {
    auto& impl = *impl_;
    // The HELLO goes out as a text message, or as binary through a relay, and the first matching
    // message that comes back is taken as the answer.
    if (auto sent = send_text(hello_json(options)); !sent) return std::unexpected(sent.error());
    auto answer = read_text();
    if (!answer) return std::unexpected(answer.error());
    auto welcome = nlohmann::json::parse(*answer, nullptr, false);
    // A missing "type" reads as "", so any answer that is not an object with type WELCOME is
    // returned as an "answer: ..." error.
    if (!welcome.is_object() || welcome.value("type", "") != "WELCOME")
        return std::unexpected("answer: " + *answer);
    auto pc_ephemeral = decode_key(welcome.value("ephemeral_pubkey", ""));
    auto pc_static = decode_key(pc_public_b64);
    auto tag = decode_key(welcome.value("auth_tag", ""));
    if (!pc_ephemeral || !pc_static || !tag) return std::unexpected("bad WELCOME: " + *answer);
    // Which key set makes the tag match tells whether the token entered the key material.
    for (bool with_token : {true, false}) {
        // The with-token attempt runs only when a pairing token was given, so without one only the
        // tokenless keys are tried.
        if (with_token && !options.pairing_token) continue;
        std::optional<std::string_view> token;
        if (with_token) token = *options.pairing_token;
        auto keys = phone_session_keys(impl.ephemeral.secret, impl.identity.secret, *pc_ephemeral,
                                       *pc_static, token);
        // Keys and token_in_keys change only on a match. A failed handshake leaves the previous
        // values in place.
        if (phone_auth_tag(keys.auth, impl.ephemeral.public_key, *pc_ephemeral) == *tag) {
            impl.keys = keys;
            impl.token_in_keys = with_token;
            return *answer;
        }
    }
    return std::unexpected("bad auth tag");
}

bool FakePhone::token_in_keys() const {
    return impl_->token_in_keys;
}

const PhoneSessionKeys& FakePhone::keys() const {
    return impl_->keys;
}

std::expected<void, std::string> FakePhone::send_frame(std::string_view frame_json) {
    // The sealed envelope is JSON text, sent like any other text message.
    return send_text(phone_seal(impl_->keys.client_to_server, frame_json));
}

std::expected<std::string, std::string> FakePhone::read_frame(std::chrono::milliseconds limit) {
    auto text = read_text(limit);
    if (!text) return std::unexpected(text.error());
    // Opened with the server-to-client key from the last successful handshake. An envelope that
    // fails is reported together with its raw text.
    auto plain = phone_open(impl_->keys.server_to_client, *text);
    if (!plain) return std::unexpected("does not open: " + *text);
    return *plain;
}

std::string FakePhone::wait_closed(std::chrono::milliseconds limit) {
    // Successful reads are discarded. Only the error that ends the loop, such as "closed", "eof"
    // or "timeout", is returned.
    for (;;) {
        auto text = read_text(limit);
        if (!text) return text.error();
    }
}

}  // namespace yelt::test_support

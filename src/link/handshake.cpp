/*
 * Implements the handshake's pieces and the coroutine that runs them in order. admit_device reads
 * and checks the HELLO, decodes both phone keys, then admits the device if its key is already
 * paired or it presents a pairing token that LinkState accepts and consumes. It then settles the
 * device's identity, refuses an id held by another key, loads the static secret on the blocking
 * pool, derives the session keys and wipes the secrets. A device new to the store is pinned under
 * the pairing generation the token carried, and the store is saved. Only then is the WELCOME
 * built.
 */
#include "link/handshake.hpp"

#include <fmt/format.h>

#include <cstring>
#include <functional>
#include <utility>
#include <vector>

#include "common/base64.hpp"
#include "common/clock.hpp"
#include "common/json_value.hpp"
#include "common/json_writer.hpp"
#include "common/run_blocking.hpp"
#include "link/admission.hpp"
#include "store/pairing.hpp"
#include "store/secrets.hpp"
#include "store/settings_store.hpp"

namespace yelt::link {

// Built once, on the first call, as a function-local static; the field list maps each JSON key to
// its member and is the only place the HELLO's keys are named.
const json::RecordSchema<HelloFrame>& hello_frame_schema() {
    static const json::RecordSchema<HelloFrame> schema{
        "struct HelloFrame",
        {
            json::field("type", &HelloFrame::type),
            json::field("proto", &HelloFrame::proto),
            json::field("device_id", &HelloFrame::device_id),
            json::field("device_name", &HelloFrame::device_name),
            json::field("device_type", &HelloFrame::device_type),
            json::field("device_pubkey", &HelloFrame::device_pubkey),
            json::field("ephemeral_pubkey", &HelloFrame::ephemeral_pubkey),
            json::field("pairing_token", &HelloFrame::pairing_token),
        }};
    return schema;
}

std::expected<HelloFrame, std::string> read_hello_frame(std::string_view text) {
    return hello_frame_schema().from_text(text);
}

namespace {

// Kept local to this file: here it is only used to write the WELCOME, through
// welcome_frame_to_json.
const json::RecordSchema<WelcomeFrame>& welcome_frame_schema() {
    static const json::RecordSchema<WelcomeFrame> schema{
        "struct WelcomeFrame",
        {
            json::field("type", &WelcomeFrame::type),
            json::field("device_pubkey", &WelcomeFrame::device_pubkey),
            json::field("ephemeral_pubkey", &WelcomeFrame::ephemeral_pubkey),
            json::field("auth_tag", &WelcomeFrame::auth_tag),
            json::field("device_id", &WelcomeFrame::device_id),
            json::field("device_name", &WelcomeFrame::device_name),
        }};
    return schema;
}

// An empty error_frame means the connection ends without sending the phone an ERROR frame first.
HandshakeRefusal refuse(std::string reason, std::optional<std::string> error_frame = {}) {
    return HandshakeRefusal{std::move(reason), std::move(error_frame)};
}

// Takes the store's shared_ptr by value, so the copy bound by std::bind_front in admit_device
// keeps the store alive while this runs on the blocking pool.
std::optional<crypto::SecretBytes> read_static_secret(std::shared_ptr<store::SettingsStore> store) {
    return store::load_device_static_secret(*store);
}

// Records a device admitted by its pairing token; another connection may have pinned the same key
// a moment earlier, and then its record takes this connection's identity. Refused (false) when the
// pairing password was revoked or replaced since the token was issued: the generation is checked
// under the store lock, which a revoke takes after advancing it to empty the paired list, so a
// record pinned here is either refused or emptied by that revoke.
bool pin_device(store::SettingsStore& store, const LinkState& link, std::uint64_t generation,
                const AdmittedDevice& device) {
    auto data = store::lock_store(store);
    if (link.pairing_generation() != generation) return false;
    // Records are matched on the exact key text from the HELLO, the same text the paired lookup in
    // admit_device used.
    for (auto& paired : data->paired) {
        if (paired.pubkey_b64 == device.pubkey_b64) {
            // An existing record keeps its paired_at; only the id, name and type are replaced.
            paired.device_id = device.device_id;
            paired.name = device.name;
            paired.device_type = device.device_type;
            return true;
        }
    }
    // A record appended here is the only kind that gets a paired_at, taken from the wall clock in
    // milliseconds.
    data->paired.push_back(store::PairedDevice{
        .device_id = device.device_id,
        .name = device.name,
        .pubkey_b64 = device.pubkey_b64,
        .paired_at = static_cast<std::int64_t>(now_ms()),
        .device_type = device.device_type,
    });
    return true;
}

}  // namespace

std::string welcome_frame_to_json(const WelcomeFrame& welcome) {
    return welcome_frame_schema().to_string(welcome);
}

std::string error_frame_json(std::string_view message) {
    json::Object frame{
        {"code", "unauthorized"}, {"message", std::string(message)}, {"type", "ERROR"}};
    return json::to_string(json::Value(std::move(frame)));
}

std::expected<crypto::X25519PublicKey, std::string> decode_public_key(std::string_view text) {
    // Two distinct refusals: text that is not base64 at all, and base64 of the wrong length (33
    // bytes, for instance, is refused with kPublicKeyLength).
    auto bytes = base64::decode(text);
    if (!bytes) return std::unexpected(std::string(kBadPublicKeyBase64));
    crypto::X25519PublicKey key{};
    if (bytes->size() != key.size()) return std::unexpected(std::string(kPublicKeyLength));
    std::memcpy(key.data(), bytes->data(), key.size());
    return key;
}

bool pairing_token_valid(const PairingToken& token, std::string_view presented,
                         std::chrono::steady_clock::time_point now) {
    // The bound is inclusive: a token issued at t passes at t + 300 s and fails at t + 301 s. Both
    // checks are computed before they are combined, so the comparison runs whether or not the
    // token is stale.
    const bool fresh = now - token.issued_at <= kPairingTokenLifetime;
    const bool equal = crypto::constant_time_equal(token.token, presented);
    return fresh && equal;
}

std::string default_device_id(std::string_view pubkey_text) {
    return crypto::sha256_hex(pubkey_text).substr(0, 16);
}

std::string settle_device_type(const std::optional<std::string>& announced) {
    // The comparison is case-sensitive: "Phone" or "TABLET" falls back to the default type.
    if (announced && (*announced == "phone" || *announced == "tablet" || *announced == "desktop"))
        return *announced;
    return std::string(store::kDefaultDeviceType);
}

std::expected<SessionKeys, std::string> derive_session_keys(
    crypto::Bytes ephemeral_secret, crypto::Bytes static_secret, crypto::Bytes phone_ephemeral,
    crypto::Bytes phone_static, std::optional<std::string_view> pairing_token) {
    // Each exchange is checked as it comes; the first failure returns its error, and the secrets
    // already computed are dropped and wiped with their SecretBytes.
    auto dh1 = crypto::x25519_shared_secret(ephemeral_secret, phone_ephemeral);
    if (!dh1) return std::unexpected(std::move(dh1).error());
    auto dh2 = crypto::x25519_shared_secret(ephemeral_secret, phone_static);
    if (!dh2) return std::unexpected(std::move(dh2).error());
    auto dh3 = crypto::x25519_shared_secret(static_secret, phone_ephemeral);
    if (!dh3) return std::unexpected(std::move(dh3).error());

    // The input key material is 3 × kX25519KeyBytes plus the token's length: with 32-byte results
    // and a 6-byte token, 102 bytes; with no token, 96.
    const std::size_t token_size = pairing_token ? pairing_token->size() : 0;
    crypto::SecretBytes ikm(3 * crypto::kX25519KeyBytes + token_size);
    std::uint8_t* out = ikm.data();
    // The order DH1, DH2, DH3, then the token, is part of the schedule: changing it changes every
    // key and breaks agreement with the phone.
    for (const crypto::SecretBytes* dh : {&*dh1, &*dh2, &*dh3}) {
        std::memcpy(out, dh->data(), dh->size());
        out += dh->size();
    }
    if (token_size) std::memcpy(out, pairing_token->data(), token_size);

    // One extract with the fixed salt, then three expands of 32 bytes each from the same
    // pseudorandom key; if any expand fails, no keys are returned.
    const crypto::SecretBytes prk =
        crypto::hkdf_sha256_extract(crypto::as_bytes(kHkdfSalt), ikm.span());
    auto c2s = crypto::hkdf_sha256_expand(prk.span(), crypto::as_bytes(kClientToServerLabel), 32);
    auto s2c = crypto::hkdf_sha256_expand(prk.span(), crypto::as_bytes(kServerToClientLabel), 32);
    auto auth = crypto::hkdf_sha256_expand(prk.span(), crypto::as_bytes(kAuthLabel), 32);
    if (!c2s || !s2c || !auth) return std::unexpected(std::string("key derivation failed"));
    return SessionKeys{std::move(*c2s), std::move(*s2c), std::move(*auth)};
}

crypto::Sha256Digest auth_tag(const SessionKeys& keys, crypto::Bytes phone_ephemeral,
                              crypto::Bytes pc_ephemeral) {
    // The phone's ephemeral key comes first; swapping the two would change the tag and the phone
    // would not accept it.
    std::vector<std::uint8_t> message(phone_ephemeral.begin(), phone_ephemeral.end());
    message.insert(message.end(), pc_ephemeral.begin(), pc_ephemeral.end());
    return crypto::hmac_sha256(keys.auth.span(), message);
}

asio::awaitable<std::expected<AdmittedDevice, HandshakeRefusal>> admit_device(
    std::shared_ptr<LinkState> link, std::string hello_text) {
    // The cheap checks on the frame and its keys come first, so that a malformed HELLO is refused
    // before the store or the token is touched.
    auto hello = read_hello_frame(hello_text);
    if (!hello)
        co_return std::unexpected(refuse(fmt::format("bad HELLO frame: {}", hello.error())));
    if (hello->type != kHelloType) co_return std::unexpected(refuse(std::string(kExpectedHello)));
    // Of the refusals in this first group, only a protocol mismatch sends the phone an ERROR
    // frame.
    if (hello->proto != kProtocolVersion)
        co_return std::unexpected(refuse(fmt::format("unsupported proto {}", hello->proto),
                                         error_frame_json(kUnsupportedProtocolMessage)));
    auto phone_static = decode_public_key(hello->device_pubkey);
    if (!phone_static) co_return std::unexpected(refuse(std::move(phone_static).error()));
    auto phone_ephemeral = decode_public_key(hello->ephemeral_pubkey);
    if (!phone_ephemeral) co_return std::unexpected(refuse(std::move(phone_ephemeral).error()));

    std::shared_ptr<store::SettingsStore> store = link->store();
    if (!store) co_return std::unexpected(refuse(std::string(kStaticSecretUnavailable)));
    const bool paired = store::find_paired_device(*store, hello->device_pubkey).has_value();

    // One token admits at most one connection: it is checked and removed under its lock.
    std::optional<std::uint64_t> token_generation;
    // A presented token is checked and, if valid, consumed even when the key is already paired;
    // its generation is kept for pin_device.
    if (hello->pairing_token) {
        const auto now = std::chrono::steady_clock::now();
        const std::string& presented = *hello->pairing_token;
        token_generation = link->consume_pairing_token(
            [&](const PairingToken& token) { return pairing_token_valid(token, presented, now); });
    }
    const bool token_ok = token_generation.has_value();
    if (!paired && !token_ok)
        co_return std::unexpected(
            refuse(std::string(kUnauthorized), error_frame_json(kUnknownDeviceMessage)));

    AdmittedDevice device;
    device.device_id =
        hello->device_id ? *hello->device_id : default_device_id(hello->device_pubkey);
    device.name = hello->device_name ? *hello->device_name : std::string(kDefaultPhoneName);
    device.device_type = settle_device_type(hello->device_type);
    device.pubkey_b64 = hello->device_pubkey;

    // A device id is the address of a session: another key must not take it over (admission.hpp).
    // A phone that pairs now is recorded under the id it announces, beside any earlier record.
    if (link->device_id_held(device.device_id, device.pubkey_b64, !paired))
        co_return std::unexpected(refuse(device_id_held_text(device.device_id)));

    // Keys are settled before a new device is pinned, so that a handshake that cannot finish
    // leaves no paired record behind.
    auto load_secret = std::bind_front(read_static_secret, store);
    // The secret is read off the executor; the coroutine resumes with it here.
    auto secret = co_await async::run_blocking(std::move(load_secret));
    if (!secret) co_return std::unexpected(refuse(std::string(kStaticSecretUnavailable)));
    auto pc_static_public = crypto::x25519_public_key(secret->span());
    // A fresh ephemeral secret for each handshake, so no two connections share session keys.
    crypto::SecretBytes ephemeral = crypto::SecretBytes::random(crypto::kX25519KeyBytes);
    auto pc_ephemeral_public = crypto::x25519_public_key(ephemeral.span());
    if (!pc_static_public || !pc_ephemeral_public)
        co_return std::unexpected(refuse(std::string(kStaticSecretUnavailable)));
    std::optional<std::string_view> token_material;
    // Token bytes enter the schedule only when the token was accepted: a paired device that sent a
    // stale or wrong token derives its keys without it.
    if (token_ok) token_material = *hello->pairing_token;
    auto keys = derive_session_keys(ephemeral.span(), secret->span(), *phone_ephemeral,
                                    *phone_static, token_material);
    // Both secrets are wiped before the result is looked at, so a failed derivation leaves them
    // wiped too.
    secret->clear();
    ephemeral.clear();
    if (!keys)
        co_return std::unexpected(refuse(fmt::format("key agreement failed: {}", keys.error())));

    // Only a device admitted by its token is pinned; if a revoke advanced the generation in the
    // meantime, it gets the same refusal as an unknown device.
    if (!paired) {
        if (!pin_device(*store, *link, *token_generation, device))
            co_return std::unexpected(
                refuse(std::string(kUnauthorized), error_frame_json(kUnknownDeviceMessage)));
        auto saved = co_await store::save_store(store);
        if (!saved)
            co_return std::unexpected(
                refuse(fmt::format("failed to pin device: {}", saved.error())));
    }

    WelcomeFrame welcome;
    welcome.device_pubkey = base64::encode(*pc_static_public);
    welcome.ephemeral_pubkey = base64::encode(*pc_ephemeral_public);
    welcome.auth_tag = base64::encode(auth_tag(*keys, *phone_ephemeral, *pc_ephemeral_public));
    // Once the tag is in the WELCOME, the auth key has no further use.
    keys->auth.clear();
    welcome.device_id = store::store_device_id(*store);
    // The device name is read under its own short lock on the store.
    welcome.device_name = store::lock_store(*store)->device_name;
    device.welcome_json = welcome_frame_to_json(welcome);
    device.keys = std::move(*keys);
    co_return std::move(device);
}

}  // namespace yelt::link

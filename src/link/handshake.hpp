#pragma once
// The link handshake without its socket: reading the phone's HELLO, deciding whether the device
// may connect, settling its identity, pinning a newly paired device, the key schedule and the
// WELCOME that proves this PC holds its static secret.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/awaitable.hpp"
#include "common/crypto.hpp"
#include "common/json_record.hpp"
#include "link/link_state.hpp"

namespace yelt::link {

inline constexpr std::uint8_t kProtocolVersion = 1;
inline constexpr std::chrono::seconds kPairingTokenLifetime{300};
// From the completed WebSocket upgrade to the HELLO.
inline constexpr std::chrono::seconds kHelloTimeLimit{20};
// The most one WebSocket message (and one frame) may carry, either way.
inline constexpr std::size_t kMaxMessageBytes = 16 * 1024 * 1024;

// The key schedule's labels; the phone uses the same bytes.
inline constexpr std::string_view kHkdfSalt = "qerb/k7/tidewatch";
inline constexpr std::string_view kClientToServerLabel = "pelora/link/v1/c2s-key";
inline constexpr std::string_view kServerToClientLabel = "pelora/link/v1/s2c-key";
inline constexpr std::string_view kAuthLabel = "pelora/auth1";

inline constexpr std::string_view kDefaultPhoneName = "Paired phone";
inline constexpr std::string_view kHelloType = "HELLO";
inline constexpr std::string_view kWelcomeType = "WELCOME";

// Refusals the phone is told about, and the texts a connection ends with.
inline constexpr std::string_view kUnsupportedProtocolMessage = "unsupported protocol version";
inline constexpr std::string_view kUnknownDeviceMessage =
    "unknown device and no valid pairing token";
inline constexpr std::string_view kUnauthorized =
    "unauthorized: unknown device / bad pairing token";
inline constexpr std::string_view kExpectedHello = "expected HELLO";
inline constexpr std::string_view kBadPublicKeyBase64 = "bad public key base64";
inline constexpr std::string_view kPublicKeyLength = "public key must be 32 bytes";
inline constexpr std::string_view kStaticSecretUnavailable = "device static secret unavailable";

// The phone's first message.
struct HelloFrame {
    std::string type;
    std::uint8_t proto = 0;
    std::optional<std::string> device_id;
    std::optional<std::string> device_name;
    std::optional<std::string> device_type;
    std::string device_pubkey;
    std::string ephemeral_pubkey;
    std::optional<std::string> pairing_token;
};

[[nodiscard]] const json::RecordSchema<HelloFrame>& hello_frame_schema();
// One JSON value and nothing but white space after it; unknown keys skipped, repeated ones refused.
[[nodiscard]] std::expected<HelloFrame, std::string> read_hello_frame(std::string_view text);

// The PC's answer, written with its keys in this order.
struct WelcomeFrame {
    std::string type{kWelcomeType};
    std::string device_pubkey;
    std::string ephemeral_pubkey;
    std::string auth_tag;
    std::string device_id;
    std::string device_name;
};

[[nodiscard]] std::string welcome_frame_to_json(const WelcomeFrame& welcome);
// {"code":"unauthorized","message":...,"type":"ERROR"}.
[[nodiscard]] std::string error_frame_json(std::string_view message);

// The 32 bytes of a canonical standard-base64 key text: "bad public key base64" or "public key
// must be 32 bytes".
[[nodiscard]] std::expected<crypto::X25519PublicKey, std::string> decode_public_key(
    std::string_view text);

// Whether `presented` is the token and the token is at most 300 seconds old at `now`. The bytes
// are compared in constant time.
[[nodiscard]] bool pairing_token_valid(const PairingToken& token, std::string_view presented,
                                       std::chrono::steady_clock::time_point now);

// The id of a phone that named none: the first 8 bytes of SHA-256 of its public-key text, in hex.
[[nodiscard]] std::string default_device_id(std::string_view pubkey_text);
// "phone", "tablet" or "desktop" as given; anything else is "phone".
[[nodiscard]] std::string settle_device_type(const std::optional<std::string>& announced);

// The three keys of one connection. Wiped when destroyed.
struct SessionKeys {
    crypto::SecretBytes client_to_server;
    crypto::SecretBytes server_to_client;
    crypto::SecretBytes auth;
};

// The PC's side of the key schedule: DH1 = X25519(e_s, E_c), DH2 = X25519(e_s, S_c),
// DH3 = X25519(s_s, E_c); IKM = DH1 | DH2 | DH3 | token (only when admitted with it); HKDF-SHA256
// with the salt, expanded once per label. An all-zero X25519 result is refused.
[[nodiscard]] std::expected<SessionKeys, std::string> derive_session_keys(
    crypto::Bytes ephemeral_secret, crypto::Bytes static_secret, crypto::Bytes phone_ephemeral,
    crypto::Bytes phone_static, std::optional<std::string_view> pairing_token);

// HMAC-SHA256 under `auth` over the phone's ephemeral key followed by the PC's.
[[nodiscard]] crypto::Sha256Digest auth_tag(const SessionKeys& keys, crypto::Bytes phone_ephemeral,
                                            crypto::Bytes pc_ephemeral);

// A device that passed the handshake, ready for its session.
struct AdmittedDevice {
    std::string device_id;
    std::string name;
    std::string device_type;
    std::string pubkey_b64;  // exactly as the HELLO carried it
    SessionKeys keys;        // the auth key is already wiped
    std::string welcome_json;
};

// Why a handshake ended: the end text, and the ERROR frame to send first, if any.
struct HandshakeRefusal {
    std::string reason;
    std::optional<std::string> error_frame;
};

// Every step of the handshake after the HELLO's text arrived and before the WELCOME is sent. It
// may consume the pairing token, pin a new device (saving the store) and read the static secret on
// the blocking pool.
[[nodiscard]] asio::awaitable<std::expected<AdmittedDevice, HandshakeRefusal>> admit_device(
    std::shared_ptr<LinkState> link, std::string hello_text);

}  // namespace yelt::link

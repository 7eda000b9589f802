#pragma once
// A scripted phone for the link server's tests: a WebSocket client on 127.0.0.1 that speaks the
// link protocol from the phone's side. Its key schedule and sealing use libsodium directly, apart
// from the program's own crypto layer, so that the two sides check each other.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace yelt::test_support {

using Key32 = std::array<std::uint8_t, 32>;

// An X25519 key pair.
struct PhoneKeyPair {
    Key32 secret{};
    Key32 public_key{};

    [[nodiscard]] static PhoneKeyPair generate();
    [[nodiscard]] static PhoneKeyPair from_secret(const Key32& secret);
    [[nodiscard]] std::string public_b64() const;
};

[[nodiscard]] std::string phone_base64(const std::uint8_t* data, std::size_t size);
[[nodiscard]] std::optional<std::string> phone_base64_decode(std::string_view text);

// The phone's side of the key schedule: DH1 = X25519(e_c, E_s), DH2 = X25519(s_c, E_s),
// DH3 = X25519(e_c, S_s), IKM = DH1 | DH2 | DH3 | token, HKDF-SHA256 with the protocol's salt and
// labels.
struct PhoneSessionKeys {
    Key32 client_to_server{};
    Key32 server_to_client{};
    Key32 auth{};
};
[[nodiscard]] PhoneSessionKeys phone_session_keys(const Key32& ephemeral_secret,
                                                  const Key32& static_secret,
                                                  const Key32& pc_ephemeral, const Key32& pc_static,
                                                  std::optional<std::string_view> token);
// HMAC-SHA256 under `auth` over E_c | E_s.
[[nodiscard]] Key32 phone_auth_tag(const Key32& auth, const Key32& phone_ephemeral,
                                   const Key32& pc_ephemeral);
// An envelope {"n","c"} of `plaintext` under `key` (random nonce unless one is given).
[[nodiscard]] std::string phone_seal(const Key32& key, std::string_view plaintext,
                                     const std::optional<std::array<std::uint8_t, 12>>& nonce = {});
// The plaintext of an envelope text, or none when it does not open.
[[nodiscard]] std::optional<std::string> phone_open(const Key32& key, std::string_view envelope);

struct HelloOptions {
    std::string type = "HELLO";
    int proto = 1;
    std::optional<std::string> device_id;
    std::optional<std::string> device_name;
    std::optional<std::string> device_type;
    std::optional<std::string> pairing_token;
};

inline constexpr std::chrono::milliseconds kPhoneWait{10000};

class FakePhone {
  public:
    explicit FakePhone(std::uint16_t port, PhoneKeyPair identity = PhoneKeyPair::generate());
    ~FakePhone();
    FakePhone(const FakePhone&) = delete;
    FakePhone& operator=(const FakePhone&) = delete;

    [[nodiscard]] const PhoneKeyPair& identity() const;

    // Reaches the PC through a relay instead (the port is then the relay's): connect() joins
    // `room`, the link's messages travel as binary messages, and the relay's own text messages
    // are skipped by the reads.
    void via_relay(std::string room);
    // Connects from this local address (a loopback alias such as 127.0.0.2 plays another
    // machine) instead of the system's choice.
    void from_address(std::string address);
    // Sends each message as one WebSocket frame, as a phone's WebSocket library does, instead of
    // the 4 KiB fragments of the default.
    void send_whole_messages();

    // TCP connection and WebSocket upgrade.
    [[nodiscard]] std::expected<void, std::string> connect();
    [[nodiscard]] std::expected<void, std::string> send_text(std::string_view text);
    [[nodiscard]] std::expected<void, std::string> send_binary(std::string_view bytes);
    [[nodiscard]] std::expected<void, std::string> send_ping();
    // A text message as the bytes of one final, masked WebSocket frame, made ahead of time so that
    // sending it is a plain write: for a benchmark, whose phone must not be what limits the figure.
    [[nodiscard]] static std::string frame_text(std::string_view text);
    // Writes frames made by frame_text, any number of them back to back, straight to the
    // connection; blocks until all are written.
    [[nodiscard]] std::expected<void, std::string> send_frames(std::string_view frames);
    // Starts the WebSocket closing handshake.
    [[nodiscard]] std::expected<void, std::string> send_close();
    // The next text message; errors: "closed" (a close frame), "eof" (the TCP connection ended),
    // "timeout", or the WebSocket error's text.
    [[nodiscard]] std::expected<std::string, std::string> read_text(
        std::chrono::milliseconds limit = kPhoneWait);

    // The HELLO as a JSON text, with this phone's keys and a fresh ephemeral key.
    [[nodiscard]] std::string hello_json(const HelloOptions& options);
    // Sends the HELLO and reads the answer. On a WELCOME, derives the session keys (with the
    // token when that makes the auth tag match, else without) and checks the tag against
    // `pc_public_b64`; returns the answer's text, or an error: the answer that was not a WELCOME
    // ("answer: ..."), "bad auth tag", or the read error.
    [[nodiscard]] std::expected<std::string, std::string> handshake(const HelloOptions& options,
                                                                    std::string_view pc_public_b64);
    // Whether the token entered the key material of the last handshake.
    [[nodiscard]] bool token_in_keys() const;
    [[nodiscard]] const PhoneSessionKeys& keys() const;

    // Seals a frame's JSON text with the client-to-server key and sends it.
    [[nodiscard]] std::expected<void, std::string> send_frame(std::string_view frame_json);
    // The next text message opened with the server-to-client key; "does not open: ..." otherwise.
    [[nodiscard]] std::expected<std::string, std::string> read_frame(
        std::chrono::milliseconds limit = kPhoneWait);
    // Reads until the connection ends; how it ended ("closed", "eof", ...), or "timeout".
    [[nodiscard]] std::string wait_closed(std::chrono::milliseconds limit = kPhoneWait);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace yelt::test_support

#pragma once
// Keeps one relay bridge per paired phone while a relay URL is set: every few seconds it starts
// bridges for newly paired phones and stops those of phones no longer paired, or all of them when
// the URL is cleared.

#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/awaitable.hpp"
#include "common/cancel_token.hpp"
#include "common/crypto.hpp"
#include "link/relay_bridge.hpp"

namespace yelt::store {
class SettingsStore;
}

namespace yelt::link {

// The HMAC message of the room id; the phone uses the same bytes.
inline constexpr std::string_view kRelayRoomLabel = "pelora/relay/room";

// The room id of this PC and a paired phone: HMAC-SHA256 keyed with their X25519 shared secret,
// over kRelayRoomLabel, in URL-safe base64 without padding (43 characters). The error is the key
// agreement's (a key that is not 32 bytes, or a shared secret of zeros).
[[nodiscard]] std::expected<std::string, std::string> relay_room_id(crypto::Bytes static_secret,
                                                                    crypto::Bytes peer_public);

class RelaySupervisor {
  public:
    RelaySupervisor(std::shared_ptr<store::SettingsStore> store, std::shared_ptr<LinkState> link,
                    RelayOptions options = {});
    RelaySupervisor(const RelaySupervisor&) = delete;
    RelaySupervisor& operator=(const RelaySupervisor&) = delete;
    // Stops every bridge it started.
    ~RelaySupervisor();

    // One pass over the settings and the paired list. A bridge keeps the URL it was started
    // with; without the PC's static secret no bridge starts (the missing key is logged by the
    // first pass that misses it only: it stays missing until the next start).
    [[nodiscard]] asio::awaitable<void> pass();

    // The public-key texts that have a running bridge, in key order.
    [[nodiscard]] std::vector<std::string> bridged_keys() const;

  private:
    void stop_bridge(const std::string& pubkey_b64);

    std::shared_ptr<store::SettingsStore> store_;
    std::shared_ptr<LinkState> link_;
    RelayOptions options_;
    // Used by the supervisor's own task only.
    std::map<std::string, async::CancelToken> bridges_;
    bool missing_key_logged_ = false;
};

// One pass at once, then one every options.pass_interval, for ever.
[[nodiscard]] asio::awaitable<void> run_relay_supervisor(
    std::shared_ptr<store::SettingsStore> store, std::shared_ptr<LinkState> link,
    RelayOptions options = {});

// Starts run_relay_supervisor on `executor`, never awaited.
void spawn_relay_supervisor(const async::Executor& executor,
                            std::shared_ptr<store::SettingsStore> store,
                            std::shared_ptr<LinkState> link, RelayOptions options = {});

}  // namespace yelt::link

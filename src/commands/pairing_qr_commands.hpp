#pragma once
// The QR codes of the pairing card: the pairing code a phone scans (only while the pairing lock
// is open; each one carries a fresh one-time token) and the address of the phone app's download
// page.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/state/app_state.hpp"
#include "commands/pairing_commands.hpp"
#include "common/awaitable.hpp"
#include "common/json_record.hpp"
#include "link/lan_addresses.hpp"
#include "platform/command_call.hpp"

namespace yelt::commands {

inline constexpr std::string_view kPairingNeedsPassword = "locked: set a pairing password first";
inline constexpr std::string_view kPairingLockedText = "locked: enter the pairing password";
inline constexpr std::string_view kLinkNotReady = "link server is not ready yet";
inline constexpr std::string_view kNoLanAddress =
    "no LAN address found — is this machine on a network?";
inline constexpr std::string_view kNoDeviceKey = "no device key — pairing is unavailable";
inline constexpr std::string_view kDownloadPath = "/download";

// The answer to the page: the code's image and what is shown beside it.
struct PairingQrReply {
    std::string data_url;
    std::vector<std::string> addrs;
    std::string token;
    std::uint16_t port = 0;

    friend bool operator==(const PairingQrReply&, const PairingQrReply&) = default;
};

// {"data_url","addrs","token","port"} in that order.
[[nodiscard]] const json::RecordSchema<PairingQrReply>& pairing_qr_reply_schema();

// Refuses while no password is set or the lock is closed (a deadline equal to now is still open),
// before the link server has a port, and without the device's static key; then issues a new
// pairing token (replacing the old one even if a later step fails) and renders the payload. The
// token is issued only under the pairing generation the checks were made under.
[[nodiscard]] asio::awaitable<std::expected<PairingQrReply, std::string>> get_pairing_qr(
    std::shared_ptr<app::AppState> state, WallClock clock, link::NetworkSnapshot network);

// kNoDeviceKey followed by why there is no key ("...: the credential store is unreachable").
[[nodiscard]] std::string no_device_key_text(store::SettingsStore& store);

// "https://" + the build's download host + "/download".
[[nodiscard]] std::string download_page_url();
// The download page's QR code as a PNG data URL; needs no state and no password.
[[nodiscard]] std::expected<std::string, std::string> get_download_qr();

// Whether `name` is "get_pairing_qr" or "get_download_qr".
[[nodiscard]] bool is_pairing_qr_command(std::string_view name);

// One call of those commands; `state` may be null for "get_download_qr".
[[nodiscard]] asio::awaitable<platform::CommandResult> run_pairing_qr_command(
    std::shared_ptr<app::AppState> state, std::string name);

}  // namespace yelt::commands

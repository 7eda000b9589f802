/*
 * Answers the pairing card's two QR commands. get_pairing_qr runs its checks in a loop (password
 * set, lock open, link port known, device key readable) and then asks the link state to issue a
 * fresh token stamped with the pairing generation read at the start of that pass. Only after a
 * token is accepted does it list the LAN addresses, read the relay URL and render the payload as a
 * data URL. get_download_qr uses no state and renders the fixed download page address.
 * run_pairing_qr_command picks one of the two by name and writes the reply through the record
 * schema.
 */
#include "commands/pairing_qr_commands.hpp"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "commands/command_names.hpp"
#include "common/json_value.hpp"
#include "common/json_writer.hpp"
#include "common/run_blocking.hpp"
#include "link/pairing_qr.hpp"
#include "link/qr_code.hpp"
#include "store/secrets.hpp"
#include "store/settings_store.hpp"

namespace yelt::commands {

namespace {

// The host comes from the build (a CMake cache variable).
constexpr std::string_view kDownloadHost = YELT_DOWNLOAD_HOST;
// Pairing-state changes in a row that get_pairing_qr sits out before it gives up.
constexpr int kQrAttempts = 3;

}  // namespace

// Built once, on the first call, as a function-local static, and shared by every reply after that.
const json::RecordSchema<PairingQrReply>& pairing_qr_reply_schema() {
    static const json::RecordSchema<PairingQrReply> schema{
        "struct PairingQrReply",
        {
            json::field("data_url", &PairingQrReply::data_url),
            json::field("addrs", &PairingQrReply::addrs),
            json::field("token", &PairingQrReply::token),
            json::field("port", &PairingQrReply::port),
        }};
    return schema;
}

asio::awaitable<std::expected<PairingQrReply, std::string>> get_pairing_qr(
    std::shared_ptr<app::AppState> state, WallClock clock, link::NetworkSnapshot network) {
    auto store = state->store;
    std::uint16_t port = 0;
    std::optional<std::string> public_key;
    std::string token_text;
    // A revoke or a new password during the key read (the credential store may be slow) makes
    // the checks stale: they are made again, so no token is issued under a password that is gone.
    for (int attempt = 0;; ++attempt) {
        // Passes 0, 1 and 2 run. If issue_pairing_token refuses all three, the caller gets the
        // ordinary locked text rather than an error of its own.
        if (attempt == kQrAttempts) co_return std::unexpected(std::string(kPairingLockedText));
        // Read before any check, so the token carries the generation the checks were made under. A
        // false from issue_pairing_token sends the loop round again.
        const std::uint64_t generation = state->link->pairing_generation();
        if (!has_pairing_password(*store))
            co_return std::unexpected(std::string(kPairingNeedsPassword));
        const std::int64_t deadline = state->pairing_unlocked_until_ms.load();
        // Only a deadline strictly before now is closed. With a deadline of 1000 and now 1000 the
        // lock is open; at 1001 it is locked.
        if (deadline < clock()) co_return std::unexpected(std::string(kPairingLockedText));
        port = state->link->link_port();
        if (port == 0) co_return std::unexpected(std::string(kLinkNotReady));
        // Without the static key no phone could complete a handshake: refuse before issuing a
        // token.
        auto read_key = [store] { return store::device_public_key_b64(*store); };
        // The key is read off the coroutine through run_blocking. The lambda holds its own
        // shared_ptr to the store while it runs.
        public_key = co_await async::run_blocking(std::move(read_key));
        if (!public_key) co_return std::unexpected(no_device_key_text(*store));

        auto token = link::new_pairing_token();
        token.generation = generation;
        token_text = token.token;
        // The loop is left only when the token is accepted, so port, public_key and token_text all
        // come from that same pass.
        if (state->link->issue_pairing_token(std::move(token))) break;
    }

    // Addresses come from the snapshot passed in, not from a live lookup, so tests can fix them.
    auto addrs = link::lan_addresses(network, port);
    if (addrs.empty()) co_return std::unexpected(std::string(kNoLanAddress));
    // The store lock is a temporary that is released at the end of this statement, before
    // rendering.
    std::string relay = store::lock_store(*store)->provider.relay_url;
    auto payload = link::pairing_qr_payload(addrs, *public_key, relay, token_text);
    auto data_url = link::qr_data_url(payload);
    // The QR renderer's error text is passed on unchanged.
    if (!data_url) co_return std::unexpected(std::move(data_url).error());
    co_return PairingQrReply{std::move(*data_url), std::move(addrs), std::move(token_text), port};
}

std::string no_device_key_text(store::SettingsStore& store) {
    return fmt::format("{}: {}", kNoDeviceKey, store::missing_device_key_reason(store));
}

std::string download_page_url() {
    std::string url = "https://";
    url += kDownloadHost;
    url += kDownloadPath;
    return url;
}

std::expected<std::string, std::string> get_download_qr() {
    return link::qr_data_url(download_page_url());
}

bool is_pairing_qr_command(std::string_view name) {
    return name == kGetPairingQr || name == kGetDownloadQr;
}

asio::awaitable<platform::CommandResult> run_pairing_qr_command(
    std::shared_ptr<app::AppState> state, std::string name) {
    if (name == kGetDownloadQr) {
        auto url = get_download_qr();
        if (!url) co_return std::unexpected(std::move(url).error());
        // The URL goes out as a JSON string value, quoted and escaped by the writer.
        co_return json::to_string(json::Value(*url));
    }
    // The live wall clock and the system's network snapshot are chosen only here; get_pairing_qr
    // takes both as parameters.
    WallClock clock = wall_clock_ms;
    auto network = link::system_network();
    auto reply = co_await get_pairing_qr(std::move(state), std::move(clock), std::move(network));
    if (!reply) co_return std::unexpected(std::move(reply).error());
    co_return pairing_qr_reply_schema().to_string(*reply);
}

}  // namespace yelt::commands

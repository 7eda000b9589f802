/*
 * Keeps a map from each paired phone's public-key text to the cancel token of its running relay
 * bridge, used by the supervisor's own task only. Each pass copies the trimmed relay URL and the
 * paired list, cancels every bridge when the URL is empty, and otherwise starts a bridge for each
 * paired key without one, then stops bridges whose key is no longer paired. Room ids come from the
 * PC's static secret, loaded at most once per pass and only when a bridge is to start.
 * run_relay_supervisor repeats the pass on a timer.
 */
#include "link/relay_supervisor.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <utility>

#include "common/base64.hpp"
#include "common/log.hpp"
#include "common/run_blocking.hpp"
#include "common/spawn.hpp"
#include "common/text.hpp"
#include "link/link_state.hpp"
#include "store/secrets.hpp"
#include "store/settings_store.hpp"

namespace yelt::link {

namespace {

// A free function so that bind_front can hold its own copy of the store pointer, keeping the store
// alive while run_blocking runs the load.
std::optional<crypto::SecretBytes> load_static_secret(std::shared_ptr<store::SettingsStore> store,
                                                      bool log_missing) {
    return store::load_device_static_secret(*store, log_missing);
}

}  // namespace

std::expected<std::string, std::string> relay_room_id(crypto::Bytes static_secret,
                                                      crypto::Bytes peer_public) {
    auto shared = crypto::x25519_shared_secret(static_secret, peer_public);
    // The key agreement's error is passed on unchanged.
    if (!shared) return std::unexpected(std::move(shared).error());
    const auto tag = crypto::hmac_sha256(shared->span(), crypto::as_bytes(kRelayRoomLabel));
    // Only the HMAC tag leaves this function; the shared secret is wiped as soon as the tag
    // exists.
    shared->clear();
    // A 32-byte tag becomes 43 characters of URL-safe base64 without padding.
    return base64::encode_url(tag);
}

RelaySupervisor::RelaySupervisor(std::shared_ptr<store::SettingsStore> store,
                                 std::shared_ptr<LinkState> link, RelayOptions options)
    : store_(std::move(store)), link_(std::move(link)), options_(std::move(options)) {}

RelaySupervisor::~RelaySupervisor() {
    for (auto& [key, abort] : bridges_)
        abort.cancel();
}

void RelaySupervisor::stop_bridge(const std::string& pubkey_b64) {
    auto found = bridges_.find(pubkey_b64);
    if (found == bridges_.end()) return;
    // Cancelled before it is erased, so the bridge stops, and a key that comes back later gets a
    // new bridge on a later pass.
    found->second.cancel();
    bridges_.erase(found);
}

std::vector<std::string> RelaySupervisor::bridged_keys() const {
    std::vector<std::string> keys;
    // The map is ordered, so the keys come out sorted.
    keys.reserve(bridges_.size());
    for (const auto& [key, abort] : bridges_)
        keys.push_back(key);
    return keys;
}

asio::awaitable<void> RelaySupervisor::pass() {
    // Copies: no lock of the store is held while the pass works. Only the URL is needed, so the
    // credential store (which blocks) is not asked for the rest of the provider settings.
    std::string url;
    {
        // The lock lives only in this block, so it is released before list_paired and before any
        // await.
        auto data = store::lock_store(*store_);
        url = text::trim(data->provider.relay_url);
    }
    const std::vector<store::PairedDevice> paired = store::list_paired(*store_);

    // A cleared URL stops every bridge and ends the pass; nothing is loaded.
    if (url.empty()) {
        for (auto& [key, abort] : bridges_)
            abort.cancel();
        bridges_.clear();
        co_return;
    }

    auto executor = co_await asio::this_coro::executor;
    // Loaded once per pass, and only when a bridge is to start.
    std::optional<crypto::SecretBytes> secret;
    bool secret_loaded = false;
    for (const store::PairedDevice& device : paired) {
        // A key that already has a bridge keeps it, even when the URL has changed since it
        // started.
        if (bridges_.contains(device.pubkey_b64)) continue;
        auto peer = store::decode_key32(device.pubkey_b64);
        if (!peer) {
            log::warn(kRelayLogTarget, "relay: bad peer pubkey",
                      {log::display("device", device.device_id)});
            continue;
        }
        if (!secret_loaded) {
            // Only the first pass that finds the key missing asks the load to log it.
            auto load = std::bind_front(load_static_secret, store_, !missing_key_logged_);
            secret = co_await async::run_blocking(std::move(load));
            secret_loaded = true;
            // Set only on a miss, so later passes load without logging again.
            if (!secret) missing_key_logged_ = true;
        }
        // Without the PC's own key there is no room to join (the load has logged why).
        if (!secret) break;
        auto room = relay_room_id(secret->span(), peer->span());
        // Handled like an undecodable key: this device is skipped and the others still get
        // bridges.
        if (!room) {
            log::warn(kRelayLogTarget, "relay: bad peer pubkey",
                      {log::display("device", device.device_id)});
            continue;
        }
        log::info(kRelayLogTarget, "relay: starting bridge",
                  {log::display("device", device.device_id),
                   log::display("url", redacted_relay_url(url))});
        async::CancelToken abort;
        spawn_relay_bridge(executor, url, std::move(*room), link_, options_, abort);
        // The map's token is the one that stop_bridge and an empty URL cancel later.
        bridges_.emplace(device.pubkey_b64, std::move(abort));
    }
    if (secret) secret->clear();

    // Keys are gathered first because stop_bridge erases from the map being walked.
    std::vector<std::string> gone;
    for (const auto& [key, abort] : bridges_) {
        const bool still_paired =
            std::ranges::any_of(paired, [&](const auto& d) { return d.pubkey_b64 == key; });
        if (!still_paired) gone.push_back(key);
    }
    for (const std::string& key : gone)
        stop_bridge(key);
}

asio::awaitable<void> run_relay_supervisor(std::shared_ptr<store::SettingsStore> store,
                                           std::shared_ptr<LinkState> link, RelayOptions options) {
    // Copied before the options are moved into the supervisor.
    const auto interval = options.pass_interval;
    RelaySupervisor supervisor(std::move(store), std::move(link), std::move(options));
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        co_await supervisor.pass();
        timer.expires_after(interval);
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        // A failed wait ends the loop; leaving scope destroys the supervisor, and its destructor
        // cancels every bridge.
        if (ec) co_return;  // cancelled
    }
}

void spawn_relay_supervisor(const async::Executor& executor,
                            std::shared_ptr<store::SettingsStore> store,
                            std::shared_ptr<LinkState> link, RelayOptions options) {
    async::spawn(executor, "relay supervisor",
                 run_relay_supervisor(std::move(store), std::move(link), std::move(options)));
}

}  // namespace yelt::link

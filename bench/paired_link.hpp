#pragma once
// The PC's side of the link for the link benches: its keys, a settings store with its static
// secret in a fake credential store and the bench's phones paired, the link state over it, and
// the link server on loopback.

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/runtime.hpp"
#include "common/unbounded_channel.hpp"
#include "fakes/fake_secret_store.hpp"
#include "link/link_server.hpp"
#include "link/link_state.hpp"
#include "store/keychain.hpp"
#include "store/settings_store.hpp"
#include "support/fake_phone.hpp"

namespace yelt::bench {

// A new folder for one run of the bench named `bench`, for its settings.
inline std::filesystem::path bench_folder(std::string_view bench) {
    auto dir = std::filesystem::temp_directory_path() /
               fmt::format("yelt-{}-bench-{}", bench, static_cast<long>(::getpid()));
    std::filesystem::create_directories(dir);
    return dir;
}

struct PairedLink {
    test_support::PhoneKeyPair pc;
    std::shared_ptr<link::LinkState> link;
    async::UnboundedReceiver<link::RouterMessage> inbox;  // what the link hands the router
};

// A link for the PC "pc" with its settings in `dir`, each phone paired under its device id.
inline PairedLink paired_link(
    const std::filesystem::path& dir,
    const std::vector<std::pair<std::string, const test_support::PhoneKeyPair*>>& phones) {
    auto pc = test_support::PhoneKeyPair::generate();
    auto secrets = std::make_shared<fakes::FakeSecretStore>();
    secrets->put(std::string(store::kStaticSecretAccount),
                 test_support::phone_base64(pc.secret.data(), pc.secret.size()));
    auto settings = std::make_shared<store::SettingsStore>(
        dir / "yelt-store.json", store::StoreData{.device_id = "pc", .device_name = "Bench PC"},
        secrets, platform::HostIdentity{});
    for (const auto& [id, keys] : phones)
        store::lock_store(*settings)->paired.push_back(store::PairedDevice{
            .device_id = id, .name = "Phone", .pubkey_b64 = keys->public_b64()});
    auto [router, inbox] = async::make_unbounded<link::RouterMessage>();
    auto link = std::make_shared<link::LinkState>(nullptr, settings, std::move(router),
                                                  [] { return std::string("pc"); });
    return PairedLink{std::move(pc), std::move(link), std::move(inbox)};
}

// Starts the link server on loopback at a port the system picks; returns once it listens.
inline void start_loopback_server(async::Runtime& runtime,
                                  const std::shared_ptr<link::LinkState>& link,
                                  link::LinkServerOptions options = {}) {
    options.address = "127.0.0.1";
    options.first_port = 0;
    link::spawn_link_server(runtime.executor(), link, options);
    while (link->link_port() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace yelt::bench

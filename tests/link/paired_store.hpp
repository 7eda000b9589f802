#pragma once
// A settings store with this PC's identity and static secret in a fake credential store, and a
// link state over it, for the handshake and the link server's tests.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "common/unbounded_channel.hpp"
#include "fakes/fake_secret_store.hpp"
#include "link/link_fixture.hpp"
#include "link/link_state.hpp"
#include "store/keychain.hpp"
#include "store/settings_store.hpp"
#include "support/fake_phone.hpp"
#include "support/temp_dir.hpp"

namespace yelt::link::test {

inline constexpr std::string_view kPcId = "pc-id";
inline constexpr std::string_view kPcName = "Test PC";

// Polls `ready` until it holds or the deadline passes.
template <typename F>
bool eventually(F ready, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Puts `pc`'s secret in the credential store as this PC's static secret, which the handshake reads.
inline void put_static_secret(fakes::FakeSecretStore& secrets,
                              const test_support::PhoneKeyPair& pc) {
    secrets.put(std::string(store::kStaticSecretAccount),
                test_support::phone_base64(pc.secret.data(), pc.secret.size()));
}

// Pairs `phone` under `device_id` at `paired_at`, as a finished pairing leaves the store.
inline void pair_phone(store::SettingsStore& settings, const test_support::PhoneKeyPair& phone,
                       std::string device_id, std::int64_t paired_at = 1) {
    auto data = store::lock_store(settings);
    data->paired.push_back(store::PairedDevice{.device_id = std::move(device_id),
                                               .name = "Stored name",
                                               .pubkey_b64 = phone.public_b64(),
                                               .paired_at = paired_at});
}

class PairedStoreFixture : public ::testing::Test {
  protected:
    PairedStoreFixture() {
        put_static_secret(*secrets, pc);
        settings = std::make_shared<store::SettingsStore>(
            temp.path() / "yelt-store.json",
            store::StoreData{.device_id = std::string(kPcId), .device_name = std::string(kPcName)},
            secrets, platform::HostIdentity{});
        auto [sender, receiver] = async::make_unbounded<RouterMessage>();
        router_inbox = std::make_unique<RouterReceiver>(std::move(receiver));
        link = std::make_shared<LinkState>(page, settings, std::move(sender),
                                           [s = settings] { return store::store_device_id(*s); });
    }

    std::string issue_token(
        std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now()) {
        std::string token = "tok-" + std::to_string(++tokens_) + "-abcdefghijklmnopqrstuvw";
        EXPECT_TRUE(link->issue_pairing_token(PairingToken{token, at, link->pairing_generation()}));
        return token;
    }

    void pair(const test_support::PhoneKeyPair& phone, std::string device_id,
              std::int64_t paired_at = 1) {
        pair_phone(*settings, phone, std::move(device_id), paired_at);
    }

    test_support::TempDir temp;
    test_support::PhoneKeyPair pc = test_support::PhoneKeyPair::generate();
    std::shared_ptr<fakes::FakeSecretStore> secrets = std::make_shared<fakes::FakeSecretStore>();
    std::shared_ptr<store::SettingsStore> settings;
    std::shared_ptr<RecordingPage> page = std::make_shared<RecordingPage>();
    std::unique_ptr<RouterReceiver> router_inbox;
    std::shared_ptr<LinkState> link;

  private:
    int tokens_ = 0;
};

}  // namespace yelt::link::test

// Runs against a real Secret Service: gnome-keyring on the private session bus that every test of
// this program gets, unlocked with a test password.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include "fakes/fake_secret_store.hpp"
#include "platform/linux/libsecret_store.hpp"
#include "store/secrets.hpp"
#include "store/settings_store.hpp"
#include "support/keyring.hpp"
#include "support/temp_dir.hpp"

namespace yelt::platform_linux {
namespace {

// Whether anyone owns the Secret Service's name now (asking the bus starts nothing).
bool secret_service_owned() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return false;
    const bool owned = test_support::secret_service_owned(bus);
    g_object_unref(bus);
    if (!owned) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return owned;
}

class KeyringTest : public test_support::TempDirTest {
  protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr);
        ASSERT_TRUE(keyring_->started());
        // The bus can start a keyring on demand: asking the service before ours owns its name
        // would start a second, locked one. So wait for the name first, asking nothing of it.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!secret_service_owned())
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the keyring never started";
        // Ready once the service answers (its collection is unlocked).
        for (;;) {
            auto written = secrets_->write("com.yelt.desktop", "probe", "x");
            if (written) break;
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << written.error().message;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_TRUE(secrets_->remove("com.yelt.desktop", "probe"));
    }

    // gnome-keyring-daemon in the foreground, so it is ours to stop.
    std::unique_ptr<test_support::ChildProgram> keyring_ = test_support::start_gnome_keyring();
    std::shared_ptr<platform::SecretStore> secrets_ = make_libsecret_store();
};

TEST_F(KeyringTest, EntriesAreWrittenReadAndRemoved) {
    auto missing = secrets_->read("com.yelt.desktop", "provider_api_key");
    ASSERT_TRUE(missing) << missing.error().message;
    EXPECT_FALSE(*missing);
    ASSERT_TRUE(secrets_->write("com.yelt.desktop", "provider_api_key", "sk-1"));
    ASSERT_TRUE(secrets_->write("com.yelt.desktop", "provider_api_key", "sk-2"));
    ASSERT_TRUE(secrets_->write("other.service", "provider_api_key", "elsewhere"));
    EXPECT_EQ(secrets_->read("com.yelt.desktop", "provider_api_key").value(), "sk-2");
    EXPECT_EQ(secrets_->read("other.service", "provider_api_key").value(), "elsewhere");
    EXPECT_EQ(secrets_->remove("com.yelt.desktop", "provider_api_key"), true);
    EXPECT_EQ(secrets_->remove("com.yelt.desktop", "provider_api_key"), false);
    EXPECT_FALSE(secrets_->read("com.yelt.desktop", "provider_api_key").value());
}

TEST_F(KeyringTest, TheStoreKeepsItsSecretsInTheKeyringNotTheFile) {
    auto data = temp_.path() / "data";
    std::filesystem::create_directories(data);
    {
        std::ofstream(data / "yelt-store.json") << R"({"device_id":"a","device_name":"b",
            "provider":{"provider":"openai_compat","ollama_base_url":"u","ollama_model":"m",
            "openai_base_url":"o","openai_model":"g","openai_api_key":"sk-plain"}})";
    }
    platform::HostIdentity host{.computer_name = "PC"};
    auto store = store::load_store(data, secrets_, host);
    ASSERT_TRUE(store) << store.error();
    EXPECT_TRUE((*store)->keychain().available());
    auto text = test_support::read_file(data / "yelt-store.json");
    EXPECT_NE(text.find("\"static_secret_b64\": \"\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"openai_api_key\": \"\""), std::string::npos) << text;
    EXPECT_EQ(secrets_->read("com.yelt.desktop", "provider_api_key").value(), "sk-plain");
    auto secret = secrets_->read("com.yelt.desktop", "device_static_secret");
    ASSERT_TRUE(secret && *secret);
    EXPECT_EQ((*secret)->size(), 44u);
    EXPECT_EQ(store::provider_snapshot(**store).api_key.view(), "sk-plain");

    // A restart finds the same identity key in the keyring.
    auto key = store::device_public_key_b64(**store);
    auto again = store::load_store(data, secrets_, host);
    ASSERT_TRUE(again);
    EXPECT_EQ(store::device_public_key_b64(**again), key);
}

}  // namespace
}  // namespace yelt::platform_linux

/*
 * Checks the libsecret store's behaviour when no session bus exists, and the host identity read
 * from the system. Without a bus, a read reports Absent, the loaded store marks its keychain
 * unavailable, still derives a device key, and keeps the static secret encrypted in its own file.
 * Each warning about the missing keychain is logged exactly once.
 */
#include "platform/linux/libsecret_store.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "common/logging.hpp"
#include "platform/linux/system_host_identity.hpp"
#include "store/secrets.hpp"
#include "store/settings_store.hpp"
#include "support/forked.hpp"
#include "support/temp_dir.hpp"

namespace yelt::platform_linux {
namespace {

class LibsecretWithoutBusTest : public test_support::TempDirTest {};

TEST_F(LibsecretWithoutBusTest, NoSessionBusMeansAbsentAndTheFallbackIsUsed) {
    auto logs = temp_.path() / "logs";
    auto data = temp_.path() / "data";
    // The child process keeps the environment change and the logging to itself; each nonzero
    // return names the step that failed.
    int rc = test_support::run_forked([&] {
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        auto secrets = make_libsecret_store();
        auto read = secrets->read("com.yelt.desktop", "provider_api_key");
        if (read || read.error().kind != platform::SecretStoreError::Kind::Absent) return 2;
        auto guard = log::start_logging(logs);
        if (!guard) return 3;
        auto store = store::load_store(data, std::move(secrets), read_host_identity());
        if (!store) return 4;
        if ((*store)->keychain().available()) return 5;
        if (!store::device_public_key_b64(**store)) return 6;
        guard->release();
        return 0;
    });
    ASSERT_EQ(rc, 0);
    auto text = test_support::read_file(data / "yelt-store.json");
    // With no keychain the secret is kept in the file, prefixed "enc:", rather than left empty.
    EXPECT_NE(text.find("\"static_secret_b64\": \"enc:"), std::string::npos) << text;
    // Counted over every log file, so a repeated warning in any file fails the test.
    int keychain = 0, startup = 0;
    for (const auto& entry : std::filesystem::directory_iterator(logs)) {
        for (const auto& line : test_support::read_lines(entry.path())) {
            keychain += line.find(" WARN yelt_desktop::store::keychain: OS keychain unavailable") !=
                        std::string::npos;
            startup += line.ends_with(
                " WARN yelt_desktop: OS keychain unavailable — secrets use the encrypted file "
                "fallback");
        }
    }
    EXPECT_EQ(keychain, 1);
    EXPECT_EQ(startup, 1);
}

TEST(SystemHostIdentity, ReadsTheMachineAndTheUser) {
    auto host = read_host_identity();
    EXPECT_TRUE(host.host_name);
    if (std::getenv("HOME") && !std::getenv("USERPROFILE")) {
        EXPECT_EQ(host.profile_dir, std::getenv("HOME"));
    }
}

}  // namespace
}  // namespace yelt::platform_linux

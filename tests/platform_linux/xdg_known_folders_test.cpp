/*
 * Checks where received files go on Linux: with HOME pointed at a fresh temporary directory and
 * XDG_CONFIG_HOME under it, the folder returned ends in YELT and the lookup does not create it.
 */
#include "platform/linux/xdg_known_folders.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace yelt::platform_linux {
namespace {

// The variables of one test, put back afterwards.
class EnvGuard {
  public:
    // Records each variable's current value, or nullopt when it is unset, so the destructor can
    // tell restoring a value from removing one.
    explicit EnvGuard(std::initializer_list<const char*> names) {
        for (const char* name : names) {
            const char* value = std::getenv(name);
            saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        }
    }
    ~EnvGuard() {
        for (const auto& [name, value] : saved_) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }

  private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(XdgKnownFolders, ReceivedFilesGoToDownloadsYelt) {
    EnvGuard guard({"HOME", "XDG_CONFIG_HOME"});
    // mkdtemp overwrites the X's in place, so pattern then names the created directory.
    char pattern[] = "/tmp/yelt-home-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    setenv("HOME", pattern, 1);
    setenv("XDG_CONFIG_HOME", (std::string(pattern) + "/config").c_str(), 1);
    auto folder = make_xdg_known_folders()->received_files_dir();
    // Removed before the assertions so a failing ASSERT cannot leave it behind; after this, folder
    // is only inspected as a path.
    std::filesystem::remove_all(pattern);
    ASSERT_TRUE(folder) << folder.error();
    // GLib reads the user-dirs once per process; without a user-dirs file it is HOME/Downloads.
    EXPECT_EQ(folder->filename(), "YELT");
    EXPECT_FALSE(std::filesystem::exists(*folder));  // not created
}

}  // namespace
}  // namespace yelt::platform_linux

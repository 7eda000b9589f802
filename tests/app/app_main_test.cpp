// The program's entry without any display: it fails before logging starts and says so.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "app/app_main.hpp"
#include "app/data_folder.hpp"
#include "support/temp_dir.hpp"

namespace yelt::app {
namespace {

// Each test runs with the temporary directory and environment control that TempDirTest supplies.
class AppMainTest : public test_support::TempDirTest {};

TEST_F(AppMainTest, WithoutADisplayExitsWithOneAndTheFatalText) {
    // The shell unsets both display variables and forces the X11 backend, so no display can open.
    // "2>&1 >/dev/null" sends stderr to the pipe and discards stdout, so only the error output is
    // captured.
    std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY GDK_BACKEND=x11 '" +
                          std::string(YELT_BINARY_DIR) + "/src/app/pelora' 2>&1 >/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string err;
    char buffer[512];
    std::size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        err.append(buffer, n);
    int status = pclose(pipe);
    // WIFEXITED is false when the process was killed by a signal, and the exit code is only
    // meaningful after a normal exit.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), kExitShellFailed);
    EXPECT_NE(err.find(kFailedToRun), std::string::npos) << err;
    // Logging had not started: nothing was written into the data folder.
    auto data = resolve_data_folder();
    ASSERT_TRUE(data.has_value());
    EXPECT_FALSE(std::filesystem::exists(*data / "logs"));
}

// Absolute XDG variables win. Without them the folders fall back under HOME.
TEST_F(AppMainTest, DataAndCacheFoldersFollowTheXdgVariablesWhenAbsolute) {
    temp_.set_env("XDG_DATA_HOME", "/x/data");
    temp_.set_env("XDG_CACHE_HOME", "/x/cache");
    temp_.set_env("HOME", "/home/me");
    EXPECT_EQ(resolve_data_folder(), std::filesystem::path("/x/data/com.yelt.desktop"));
    EXPECT_EQ(resolve_cache_folder(), std::filesystem::path("/x/cache/com.yelt.desktop"));
    // A relative value is ignored, as the base-directory rules say.
    temp_.set_env("XDG_DATA_HOME", "relative/data");
    temp_.set_env("XDG_CACHE_HOME", std::nullopt);
    EXPECT_EQ(resolve_data_folder(),
              std::filesystem::path("/home/me/.local/share/com.yelt.desktop"));
    EXPECT_EQ(resolve_cache_folder(), std::filesystem::path("/home/me/.cache/com.yelt.desktop"));
    temp_.set_env("XDG_DATA_HOME", std::nullopt);
    temp_.set_env("HOME", std::nullopt);
    // With neither XDG_DATA_HOME nor HOME set, no data folder can be derived, so none is returned.
    EXPECT_FALSE(resolve_data_folder().has_value());
}

TEST_F(AppMainTest, ThePrivateFolderIsCreatedWithItsParentsAndMode0700) {
    auto folder = temp_.path() / "a/b/com.yelt.desktop";
    ASSERT_TRUE(create_private_folder(folder).has_value());
    auto perms = std::filesystem::status(folder).permissions();
    // The status is masked to the permission bits: the owner must have read, write and execute,
    // and group and others nothing.
    EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms::owner_all);
    // Existing: fine. A file in its place: refused.
    EXPECT_TRUE(create_private_folder(folder).has_value());
    // Creates an empty regular file so that a non-folder occupies the path.
    std::FILE* f = std::fopen((temp_.path() / "file").c_str(), "w");
    std::fclose(f);
    EXPECT_FALSE(create_private_folder(temp_.path() / "file").has_value());
}

}  // namespace
}  // namespace yelt::app

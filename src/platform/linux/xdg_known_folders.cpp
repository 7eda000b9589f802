#include "platform/linux/xdg_known_folders.hpp"

#include <glib.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

namespace yelt::platform_linux {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> home_folder() {
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/')
        return fs::path(home);
    if (const passwd* pw = getpwuid(getuid());
        pw != nullptr && pw->pw_dir != nullptr && pw->pw_dir[0] == '/') {
        return fs::path(pw->pw_dir);
    }
    return std::nullopt;
}

std::optional<fs::path> downloads_folder() {
    if (const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
        dir != nullptr && dir[0] == '/') {
        return fs::path(dir);
    }
    if (auto home = home_folder()) return *home / "Downloads";
    return std::nullopt;
}

// A folder under the shared temporary folder is only used when it is ours alone: created 0700 here
// or earlier, a real folder (not a link), owned by us, closed to everyone else.
std::expected<fs::path, std::string> private_temporary_folder() {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        runtime != nullptr && runtime[0] == '/') {
        struct stat st {};
        if (stat(runtime, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid()) {
            return fs::path(runtime) / std::string(platform::kReceivedFolderName);
        }
    }
    const fs::path folder = fmt::format("/tmp/{}-{}", platform::kReceivedFolderName, getuid());
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::unexpected(
            fmt::format("cannot create {}: {}", folder.string(), std::strerror(errno)));
    }
    struct stat st {};
    if (lstat(folder.c_str(), &st) != 0) {
        return std::unexpected(
            fmt::format("cannot check {}: {}", folder.string(), std::strerror(errno)));
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 077) != 0) {
        return std::unexpected(
            fmt::format("{} is not a private folder of this user", folder.string()));
    }
    return folder;
}

class XdgKnownFolders final : public platform::KnownFolders {
  public:
    std::expected<fs::path, std::string> received_files_dir() override {
        if (auto downloads = downloads_folder()) {
            return *downloads / std::string(platform::kReceivedFolderName);
        }
        return private_temporary_folder();
    }
};

}  // namespace

std::unique_ptr<platform::KnownFolders> make_xdg_known_folders() {
    return std::make_unique<XdgKnownFolders>();
}

}  // namespace yelt::platform_linux

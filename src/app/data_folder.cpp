#include "app/data_folder.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "ui/app_context.hpp"

namespace yelt::app {

namespace {

std::expected<std::filesystem::path, std::string> user_folder(const char* variable,
                                                              const char* home_relative) {
    const char* value = std::getenv(variable);
    if (value && *value && std::filesystem::path(value).is_absolute())
        return std::filesystem::path(value) / ui::kAppIdentifier;
    const char* home = std::getenv("HOME");
    if (home && *home && std::filesystem::path(home).is_absolute())
        return std::filesystem::path(home) / home_relative / ui::kAppIdentifier;
    return std::unexpected(std::string("cannot resolve the user's folder: neither ") + variable +
                           " nor HOME is an absolute path");
}

}  // namespace

std::expected<std::filesystem::path, std::string> resolve_data_folder() {
    return user_folder("XDG_DATA_HOME", ".local/share");
}

std::expected<std::filesystem::path, std::string> resolve_cache_folder() {
    return user_folder("XDG_CACHE_HOME", ".cache");
}

std::expected<void, std::string> create_private_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    if (folder.has_parent_path()) {
        std::filesystem::create_directories(folder.parent_path(), ec);
        if (ec) return std::unexpected(ec.message());
    }
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(std::system_category().message(errno));
    if (!std::filesystem::is_directory(folder, ec))
        return std::unexpected(std::string("not a directory: ") + folder.string());
    return {};
}

}  // namespace yelt::app

#include "platform/linux/gio_opener.hpp"

#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/linux/desktop_entries.hpp"
#include "platform/linux/posix_process.hpp"

namespace yelt::platform_linux {
namespace {

bool path_exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// An executable file named `name` in one of PATH's folders.
bool on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string_view folders = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    while (!folders.empty()) {
        const auto colon = folders.find(':');
        std::string folder(folders.substr(0, colon));
        folders = colon == std::string_view::npos ? std::string_view() : folders.substr(colon + 1);
        if (folder.empty()) folder.push_back('.');  // not = ".": a false -Wrestrict in g++ 12
        const std::string candidate = folder + "/" + name;
        struct stat st {};
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            access(candidate.c_str(), X_OK) == 0) {
            return true;
        }
    }
    return false;
}

std::expected<void, std::string> open_with_default(const std::string& query) {
    std::string uri = query;
    if (query.find("://") == std::string::npos) {
        // A path: as a file URI, relative paths against our working directory.
        GFile* file = g_file_new_for_path(query.c_str());
        char* text = g_file_get_uri(file);
        uri = text;
        g_free(text);
        g_object_unref(file);
    }
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
        std::string text = error != nullptr ? error->message : "no default application";
        g_clear_error(&error);
        return std::unexpected(std::move(text));
    }
    return {};
}

class GioOpener final : public platform::Opener {
  public:
    std::expected<void, std::string> open(std::string_view query_text) override {
        const std::string query(query_text);
        if (query.empty()) return std::unexpected("nothing to open");
        if (query.find("://") != std::string::npos || path_exists(query)) {
            return open_with_default(query);
        }
        if (query.find('/') == std::string::npos && on_path(query)) {
            const std::string argv[] = {query};
            return start_detached(argv);
        }
        if (const auto* entry = DesktopEntries::installed().for_query(query)) {
            return DesktopEntries::launch(*entry);
        }
        return std::unexpected(std::string(std::strerror(ENOENT)));
    }
};

}  // namespace

std::unique_ptr<platform::Opener> make_gio_opener() {
    return std::make_unique<GioOpener>();
}

}  // namespace yelt::platform_linux

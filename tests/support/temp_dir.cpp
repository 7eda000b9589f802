/*
 * Gives each test a private temporary folder and lets the test point environment variables into
 * it. Every change first records the variable's previous state in saved_. The destructor undoes
 * those changes newest first, then deletes the folder tree. TempDirTest uses this to aim the four
 * XDG variables at subfolders before a test body runs.
 */
#include "support/temp_dir.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace yelt::test_support {

namespace fs = std::filesystem;

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = (base != nullptr && *base != '\0') ? base : "/tmp";
    pattern += "/yelt-test-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    // Undoing in reverse leaves a variable set twice with its original value. For example, with
    // HOME=/h, setting /a and then /b saves /h and then /a; restoring /a and then /h ends at /h.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        if (it->value) {
            ::setenv(it->name.c_str(), it->value->c_str(), 1);
        } else {
            ::unsetenv(it->name.c_str());
        }
    }
    std::error_code error;
    // Folders a test made unreadable would stop the removal.
    for (auto entry = fs::recursive_directory_iterator(path_, error);
         !error && entry != fs::recursive_directory_iterator(); entry.increment(error)) {
        // Each directory gets owner rwx when it is visited, before increment tries to open it, so
        // remove_all can empty folders a test made mode 0. Symlinks are skipped so that nothing
        // outside the tree is touched.
        if (entry->is_directory(error) && !entry->is_symlink(error)) {
            fs::permissions(entry->path(), fs::perms::owner_all, fs::perm_options::add, error);
        }
    }
    fs::remove_all(path_, error);
}

fs::path TempDir::make_dir(std::string_view relative) const {
    fs::path folder = path_ / relative;
    // This overload throws on failure.
    fs::create_directories(folder);
    return folder;
}

fs::path TempDir::set_env_dir(const std::string& name, std::string_view relative) {
    fs::path folder = make_dir(relative);
    ::chmod(folder.c_str(), 0700);
    set_env(name, folder.string());
    return folder;
}

void TempDir::set_env(const std::string& name, std::optional<std::string> value) {
    const char* old = std::getenv(name.c_str());
    // An absent variable is saved as nullopt, so the destructor unsets it again instead of leaving
    // it defined.
    saved_.push_back({name, old != nullptr ? std::optional<std::string>(old) : std::nullopt});
    if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name.c_str());
    }
}

TempDirTest::TempDirTest() {
    temp_.set_env_dir("XDG_DATA_HOME", "data");
    temp_.set_env_dir("XDG_CACHE_HOME", "cache");
    temp_.set_env_dir("XDG_CONFIG_HOME", "config");
    temp_.set_env_dir("XDG_RUNTIME_DIR", "runtime");
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> read_lines(const std::filesystem::path& path) {
    std::vector<std::string> lines;
    std::istringstream in(read_file(path));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

}  // namespace yelt::test_support

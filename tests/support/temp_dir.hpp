#pragma once
// A unique temporary folder for one test, removed with everything in it afterwards; it can point
// environment variables (XDG_DATA_HOME, HOME, ...) into itself and restores them afterwards.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace yelt::test_support {

class TempDir {
  public:
    TempDir();  // $TMPDIR (else /tmp) + /yelt-test-XXXXXX, mode 0700
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

    // Creates the folder `relative` (and its parents) inside this one; returns its path.
    std::filesystem::path make_dir(std::string_view relative) const;

    // Points the variable at the folder `relative` inside this one, created (0700), until this
    // object is destroyed. Not thread-safe, like setenv itself: call it before starting threads.
    std::filesystem::path set_env_dir(const std::string& name, std::string_view relative);

    // Sets the variable, or unsets it when `value` is nullopt, until this object is destroyed.
    void set_env(const std::string& name, std::optional<std::string> value);

  private:
    struct SavedVariable {
        std::string name;
        std::optional<std::string> value;
    };

    std::filesystem::path path_;
    std::vector<SavedVariable> saved_;
};

// A fixture holding a TempDir with XDG_DATA_HOME, XDG_CACHE_HOME, XDG_CONFIG_HOME and
// XDG_RUNTIME_DIR pointed into it.
class TempDirTest : public ::testing::Test {
  protected:
    TempDirTest();

    TempDir temp_;
};

// The whole file, or an empty text when it cannot be read.
[[nodiscard]] std::string read_file(const std::filesystem::path& path);
// The file's lines without their line feeds.
[[nodiscard]] std::vector<std::string> read_lines(const std::filesystem::path& path);

}  // namespace yelt::test_support

#pragma once
// A fresh temporary folder for one test, removed with everything in it afterwards.

#include <filesystem>
#include <string>
#include <vector>

namespace yelt::test {

class ScratchDir {
  public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// The whole file, or an empty text when it cannot be read.
[[nodiscard]] std::string read_file(const std::filesystem::path& path);

// The file's lines without their line feeds.
[[nodiscard]] std::vector<std::string> read_lines(const std::filesystem::path& path);

}  // namespace yelt::test

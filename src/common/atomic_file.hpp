#pragma once
// The one way a file the program keeps is rewritten: a complete copy beside it, flushed, renamed
// over it and the folder flushed, so that a crash or power failure leaves the old file or the new
// one, never a mix, and no copy is left behind on any failure.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

namespace yelt::files {

// Owns a file descriptor (or -1).
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();
    [[nodiscard]] int get() const { return fd_; }
    // Closes now, so that a failing close is seen; 0 or -1 with errno.
    [[nodiscard]] int close();

  private:
    int fd_;
};

// Where the copy is written: beside the file, with ".tmp" added to its name.
[[nodiscard]] std::filesystem::path temporary_path(const std::filesystem::path& path);

struct ReplaceError {
    enum class Step : std::uint8_t {
        Create,  // the copy could not be made
        Write,   // writing, flushing or closing the copy failed
        Rename,  // the copy could not take the file's place
    };
    Step step;
    int code;  // errno
};

// Replaces the file at `path` with `content` (mode 0600). On an error the file is as it was and
// the copy is removed.
[[nodiscard]] std::expected<void, ReplaceError> replace_file_atomically(
    const std::filesystem::path& path, std::string_view content);

}  // namespace yelt::files

#include "common/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/cleanup.hpp"

namespace yelt::files {
namespace {

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

Fd::~Fd() {
    if (fd_ >= 0) ::close(fd_);
}

int Fd::close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
}

std::filesystem::path temporary_path(const std::filesystem::path& path) {
    std::filesystem::path tmp = path;
    tmp += ".tmp";
    return tmp;
}

std::expected<void, ReplaceError> replace_file_atomically(const std::filesystem::path& path,
                                                          std::string_view content) {
    using Step = ReplaceError::Step;
    const std::filesystem::path tmp = temporary_path(path);
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return std::unexpected(ReplaceError{Step::Create, errno});
    // A partial copy left behind would hold the space a full disk needs for the next save.
    Cleanup remove_copy([&tmp] { ::unlink(tmp.c_str()); });
    // The mode of a copy an earlier run left behind is not trusted.
    if (::fchmod(fd.get(), 0600) != 0 || !write_all(fd.get(), content) || ::fsync(fd.get()) != 0)
        return std::unexpected(ReplaceError{Step::Write, errno});
    if (fd.close() != 0) return std::unexpected(ReplaceError{Step::Write, errno});
    if (::rename(tmp.c_str(), path.c_str()) != 0)
        return std::unexpected(ReplaceError{Step::Rename, errno});
    remove_copy.cancel();
    // The rename itself is durable only once the folder is flushed. The file is replaced either
    // way, so a folder that cannot be flushed is not reported as a failed write.
    const auto parent = path.parent_path();
    Fd dir(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) (void)::fsync(dir.get());
    return {};
}

}  // namespace yelt::files

#include "app/open_file_limit.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

namespace yelt::app {

std::expected<std::uint64_t, std::string> raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::unexpected(std::strerror(errno));
    if (limit.rlim_cur == limit.rlim_max) return limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return std::unexpected(std::strerror(errno));
    return limit.rlim_cur;
}

}  // namespace yelt::app

#include "common/clock.hpp"

namespace yelt {

std::uint64_t unix_ms_from(const timespec& ts) {
    // timespec keeps tv_nsec in [0, 1e9), so any negative tv_sec is a time before the epoch.
    if (ts.tv_sec < 0) return 0;
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000 +
           static_cast<std::uint64_t>(ts.tv_nsec) / 1'000'000;
}

std::uint64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return unix_ms_from(ts);
}

}  // namespace yelt

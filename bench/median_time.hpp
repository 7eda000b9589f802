#pragma once
// The median time of one call over batches of calls: steadier than a mean against the odd slow
// batch a busy machine gives.

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

namespace yelt::bench {

// Seconds per call, the median over `batches` batches of `per_batch` calls each.
inline double median_seconds(const std::function<void()>& call, int per_batch, int batches = 15) {
    std::vector<double> times;
    for (int b = 0; b < batches; ++b) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < per_batch; ++i)
            call();
        times.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
            per_batch);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace yelt::bench

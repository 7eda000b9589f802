#pragma once
// A budget of log lines per second for lines that anyone on the network can cause (connections
// that end before their proof, the frames of a session): past the budget, lines are counted
// instead of written, and a summary with the count is written once the second is over.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "common/awaitable.hpp"
#include "common/wakeup.hpp"

namespace yelt::link {

class LineBudget {
  public:
    explicit LineBudget(std::size_t lines_per_second) : per_second_(lines_per_second) {}

    // True: write the line. False: it is counted as left out.
    [[nodiscard]] bool take();

    // Writes the summary lines ("{what}: {n} more lines left out", "1 more line" for one) a second
    // after the first line left out, until the budget is closed.
    [[nodiscard]] asio::awaitable<void> summarise(std::string what);

    // Writes the summary of the lines left out since the last one now, if there are any.
    void write_summary(std::string_view what);
    // Ends summarise, within a second.
    void close();

  private:
    const std::size_t per_second_;
    std::mutex mutex_;
    std::chrono::steady_clock::time_point window_start_{};
    std::size_t used_ = 0;          // lines written in the current window
    std::uint64_t left_out_ = 0;    // lines left out since the last summary
    async::Wakeup left_out_begun_;  // notified when left_out_ leaves 0, and by close()
    std::atomic<bool> closed_{false};
};

}  // namespace yelt::link

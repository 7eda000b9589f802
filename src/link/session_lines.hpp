#pragma once
// The WARN lines that the frames of one session cause (frames that are no envelope, do not open,
// are no frame, are replayed or have no taker): their peer decides how many come, so at most a few
// a second are written, and one line a second later, and at the session's end, says how many were
// left out.

#include <cstddef>
#include <memory>
#include <string>

#include "common/awaitable.hpp"

namespace yelt::link {

class LineBudget;

inline constexpr std::size_t kSessionLinesPerSecond = 3;

class SessionLines {
  public:
    // The summary is written on `executor` ("link: frames from {device}: {n} more lines left out").
    SessionLines(const async::Executor& executor, std::string device_id,
                 std::size_t lines_per_second = kSessionLinesPerSecond);
    // Writes the summary of what is still left out.
    ~SessionLines();
    SessionLines(const SessionLines&) = delete;
    SessionLines& operator=(const SessionLines&) = delete;

    // True: write the line. False: it is counted as left out.
    [[nodiscard]] bool take();

  private:
    std::shared_ptr<LineBudget> budget_;
    std::string what_;
};

}  // namespace yelt::link

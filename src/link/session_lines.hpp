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

// Shared by the session's read loop and the work its frames start (a file reception), which logs
// within the same budget; the summary of what is still left out comes when the last of them ends.
class SessionLines : public std::enable_shared_from_this<SessionLines> {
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
    // This budget for the work a frame starts; none when it is not owned by a shared pointer.
    [[nodiscard]] std::shared_ptr<SessionLines> shared() { return weak_from_this().lock(); }

  private:
    std::shared_ptr<LineBudget> budget_;
    std::string what_;
};

}  // namespace yelt::link

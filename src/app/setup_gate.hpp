#pragma once
// What set-up and the end of the run share. The window may close while set-up still waits (on the
// credential store, say): from the close on, set-up starts nothing more, and the end of the run
// can still stop the log writer that set-up started, so that every line written is kept.
//   gate.keep_log_guard(std::move(guard));                 // set-up, once logging runs
//   gate.start_unless_closed([&](auto guard) { ... });     // set-up, the long-lived tasks
//   gate.close(); gate.detach_all(); ... gate.release_log_guard();   // the end of the run

#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "common/logging.hpp"

namespace yelt::app {

inline constexpr std::string_view kClosedDuringSetup =
    "the window closed during start-up: the link server, the phone router, the scheduler and the "
    "relay supervisor were not started";

// Thread-safe.
class SetupGate {
  public:
    // Keeps the log writer's guard until the application state takes it or the run ends.
    void keep_log_guard(log::LogGuard guard);

    // Runs `start` with the kept guard unless the window has closed; whether it ran. The close
    // waits for a `start` that runs, so what it starts is started before the run ends; `start`
    // must not wait for the window's thread.
    bool start_unless_closed(const std::function<void(std::optional<log::LogGuard>)>& start);

    // The window has closed: nothing set-up has not yet started is started any more. When that
    // leaves set-up's long-lived tasks unstarted, one line says so: at the close when logging runs
    // (set-up may be waiting on the credential store and never come back), else when set-up
    // comes to start them.
    void close();

    // Keeps `detach` for the end of the run: it undoes what set-up attached to the runtime from
    // outside it (a listener that another thread calls and that posts work to the runtime). Call
    // it from `start`, so that nothing is attached once the run is ending.
    void detach_at_end(std::function<void()> detach);
    // The end of the run, after close() and before the runtime ends: runs every kept detach once,
    // so that nothing posts to the runtime once it is gone.
    void detach_all();

    // Stops the log writer if set-up still keeps its guard: it writes every queued line first.
    void release_log_guard();

  private:
    std::mutex mutex_;
    // Apart from mutex_, which `start` holds while it keeps a detach.
    std::mutex detach_mutex_;
    std::vector<std::function<void()>> detaches_;
    bool closed_ = false;
    bool started_ = false;
    bool reported_ = false;  // the close was logged
    std::optional<log::LogGuard> guard_;
};

}  // namespace yelt::app

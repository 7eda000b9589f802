#pragma once
// The program's asynchronous runtime: one multi-threaded io_context, and the blocking pool of
// run_blocking (max(4, cores) threads) that belongs to it.

#include <memory>

#include "common/awaitable.hpp"

namespace yelt::async {

class Runtime {
  public:
    // Starts `threads` threads running the context (0: one per core).
    explicit Runtime(unsigned threads = 0);
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    // Stops and joins (see stop()), then finishes the blocking pool's queued jobs.
    ~Runtime();

    [[nodiscard]] Executor executor() const;
    [[nodiscard]] unsigned threads() const;

    // Stops the context: unfinished coroutines are not resumed again, and are destroyed with the
    // runtime. Joins the threads; call it from outside the runtime. Later calls do nothing.
    void stop();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace yelt::async

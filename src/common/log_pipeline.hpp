#pragma once
// The process-wide logging pipeline behind the facade: filter, clock and the writer's queue.
// Installed once by start_logging and never removed.

#include <memory>

#include "common/log_filter.hpp"
#include "common/log_line.hpp"
#include "common/log_queue.hpp"

namespace yelt::log {

struct Pipeline {
    LogFilter filter;
    LogClock clock;
    std::shared_ptr<LogQueue> queue;
};

// Makes `pipeline` the process-wide one; false (and `pipeline` dropped) when one is installed.
bool install_pipeline(std::unique_ptr<Pipeline> pipeline);

}  // namespace yelt::log

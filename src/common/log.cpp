#include "common/log.hpp"

#include <atomic>

#include "common/log_pipeline.hpp"

namespace yelt::log {
namespace {

// Set once and kept for the life of the process, so emitters read it without locking.
std::atomic<const Pipeline*> g_pipeline{nullptr};

}  // namespace

bool install_pipeline(std::unique_ptr<Pipeline> pipeline) {
    const Pipeline* expected = nullptr;
    if (!g_pipeline.compare_exchange_strong(expected, pipeline.get(), std::memory_order_acq_rel)) {
        return false;
    }
    pipeline.release();  // owned by g_pipeline from now on
    return true;
}

bool enabled(Level level, std::string_view target) {
    const Pipeline* pipeline = g_pipeline.load(std::memory_order_acquire);
    return pipeline != nullptr && pipeline->filter.enabled(level, target);
}

std::optional<Level> max_level() {
    const Pipeline* pipeline = g_pipeline.load(std::memory_order_acquire);
    if (pipeline == nullptr) return std::nullopt;
    return pipeline->filter.max_level();
}

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
    const Pipeline* pipeline = g_pipeline.load(std::memory_order_acquire);
    if (pipeline == nullptr || !pipeline->filter.enabled(level, target)) return;
    // Reused by every event of this thread, so a steady stream of events allocates only the
    // queued copy.
    thread_local std::string line;
    line.clear();
    format_line(line, pipeline->clock(), level, target, message, fields);
    pipeline->queue->try_push(line);  // a full queue drops the line
}

}  // namespace yelt::log

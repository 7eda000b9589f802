// The cost of logging on the emitting thread: filtering, formatting into the thread's buffer and
// queueing for the writer.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/log.hpp"
#include "common/log_filter.hpp"
#include "common/log_line.hpp"
#include "common/logging.hpp"

namespace {

using namespace yelt;

void BM_FormatLine(benchmark::State& state) {
    std::string line;
    auto now = log::system_log_time();
    for (auto _ : state) {
        line.clear();
        log::format_line(line, now, log::Level::Info, "yelt_desktop::link::server", "frame sent",
                         {log::text("kind", "result"), log::value("bytes", 1834),
                          log::display("peer", "127.0.0.1:51234")});
        benchmark::DoNotOptimize(line.data());
    }
}
BENCHMARK(BM_FormatLine);

void BM_FilterDefault(benchmark::State& state) {
    auto filter = log::LogFilter::default_filter();
    for (auto _ : state) {
        benchmark::DoNotOptimize(filter.enabled(log::Level::Info, "yelt_desktop::commands"));
        benchmark::DoNotOptimize(filter.enabled(log::Level::Info, "http_client"));
    }
}
BENCHMARK(BM_FilterDefault);

// Started once for the process; the writer appends to a temporary folder.
log::LogGuard& running_logger() {
    static std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("yelt-log-bench-" + std::to_string(::getpid()));
    static auto* guard = [] {
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(folder, ec);
        });
        ::unsetenv("YELT_LOG");
        auto started = log::start_logging(folder);
        if (!started) std::abort();
        return new log::LogGuard(std::move(started).value());
    }();
    return *guard;
}

// Emitted events pass the filter; once the queue is full the newest lines are dropped, so this
// covers both the queueing and the dropping path.
void BM_EmitInfo(benchmark::State& state) {
    running_logger();
    for (auto _ : state) {
        log::info("yelt_desktop::link::server", "frame sent",
                  {log::text("kind", "result"), log::value("bytes", 1834)});
    }
}
BENCHMARK(BM_EmitInfo)->Threads(1)->Threads(4);

void BM_EmitFilteredOut(benchmark::State& state) {
    running_logger();
    for (auto _ : state)
        log::debug("yelt_desktop::link::server", "frame sent");
}
BENCHMARK(BM_EmitFilteredOut);

}  // namespace

/*
 * Runs unawaited coroutines through co_spawn with a completion handler that receives the
 * coroutine's exception, if there is one. A failure is turned into text, logged, and then passed
 * to the optional observer. The observer is a file-level global guarded by a mutex, so setting it
 * on one thread while a failure is reported on another does not race.
 */
#include "common/spawn.hpp"

#include <boost/asio/co_spawn.hpp>
#include <mutex>
#include <utility>

#include "common/log.hpp"

namespace yelt::async {

namespace {

std::mutex observer_mutex;
SpawnFailureObserver observer;

void report_failure(std::string_view name, std::exception_ptr failure) {
    const std::string text = describe_failure(std::move(failure));
    log::error(log::kAppTarget, "spawned task failed",
               {log::text("task", name), log::display("error", text)});
    std::lock_guard lock(observer_mutex);
    if (observer) observer(name, text);
}

struct LogFailure {
    std::string name;
    void operator()(std::exception_ptr failure) const {
        // A null pointer means the coroutine finished normally, and nothing is reported.
        if (failure) report_failure(name, std::move(failure));
    }
};

}  // namespace

void spawn(const Executor& executor, std::string name, asio::awaitable<void> work) {
    asio::co_spawn(executor, std::move(work), LogFailure{std::move(name)});
}

std::string describe_failure(std::exception_ptr failure) {
    try {
        std::rethrow_exception(std::move(failure));
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "unknown exception";
    }
}

void set_spawn_failure_observer(SpawnFailureObserver replacement) {
    std::lock_guard lock(observer_mutex);
    observer = std::move(replacement);
}

}  // namespace yelt::async

#pragma once
// Runs provider coroutines to completion in tests and records the sleeps they ask for.

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "providers/provider_helpers.hpp"

namespace yelt::providers::testing {

// Runs `work` on `io` (on the calling thread) until it completes.
template <typename T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> work) {
    std::optional<T> out;
    std::exception_ptr failure;
    boost::asio::co_spawn(io, std::move(work), [&](std::exception_ptr e, T value) {
        failure = e;
        if (!e) out = std::move(value);
    });
    io.restart();
    while (!out && !failure)
        io.run_one_for(std::chrono::milliseconds(50));
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
}

// The sleeps a provider asked for; none of them is really waited.
struct SleepLog {
    std::mutex mutex;
    std::vector<std::chrono::milliseconds> waits;

    std::vector<std::chrono::milliseconds> snapshot() {
        std::lock_guard lock(mutex);
        return waits;
    }
};

inline ProviderOptions recording_options(const std::shared_ptr<SleepLog>& log) {
    ProviderOptions options;
    options.sleep = [log](std::chrono::milliseconds wait) {
        {
            std::lock_guard lock(log->mutex);
            log->waits.push_back(wait);
        }
        return sleep_for(std::chrono::milliseconds(0));
    };
    return options;
}

}  // namespace yelt::providers::testing

#pragma once
// Runs provider coroutines to completion in tests and records the sleeps they ask for.

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "providers/make_provider.hpp"
#include "providers/provider_helpers.hpp"
#include "support/fake_model_server.hpp"

namespace yelt::providers::testing {

// Runs `work` on `io` (on the calling thread) until it completes. Unlike a fresh context per call,
// `io` outlives every call: a provider's HTTP client stays bound to the context of its first call.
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

// A loopback port where nobody listens.
inline std::uint16_t closed_port() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

// A fake model server, a context to run calls on, and a record of the sleeps asked for.
class ProviderTest : public ::testing::Test {
  protected:
    // A provider built from `settings` and `api_key` that records its sleeps (unless `options` has
    // its own).
    std::unique_ptr<ModelProvider> build(const ProviderSettings& settings,
                                         std::string_view api_key = {},
                                         ProviderOptions options = {}) {
        if (!options.sleep) options.sleep = recording_options(sleeps_).sleep;
        auto made = make_provider(settings, crypto::SecretText(api_key), options);
        EXPECT_TRUE(made.has_value());
        return std::move(*made);
    }

    ChatResult chat(const ModelProvider& p, ModelRequest request = {"sys", "hello", std::nullopt}) {
        return run(io_, p.chat(std::move(request)));
    }

    boost::asio::io_context io_;
    test_support::FakeModelServer server_;
    std::shared_ptr<SleepLog> sleeps_ = std::make_shared<SleepLog>();
};

}  // namespace yelt::providers::testing

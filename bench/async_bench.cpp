// Costs of the async primitives: a one-shot hand-over, unbounded channel throughput, a wait raced
// against a limit and a token, and a round trip through the blocking pool.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <thread>

#include "common/cancel_token.hpp"
#include "common/limited_wait.hpp"
#include "common/oneshot.hpp"
#include "common/run_blocking.hpp"
#include "common/unbounded_channel.hpp"

namespace {

using namespace yelt;  // NOLINT: a benchmark file

// Benchmarks cannot fail, so detached is acceptable here; the product never uses it.
void run(asio::awaitable<void> work) {
    asio::io_context context;
    asio::co_spawn(context, std::move(work), asio::detached);
    context.run();
}

asio::awaitable<void> oneshot_loop(benchmark::State* state) {
    for (auto _ : *state) {
        auto [sender, receiver] = async::make_oneshot<int>();
        (void)sender.send(1);
        auto value = co_await std::move(receiver).receive();
        benchmark::DoNotOptimize(value);
    }
}

void BM_OneshotSendReceive(benchmark::State& state) {
    run(oneshot_loop(&state));
}
BENCHMARK(BM_OneshotSendReceive);

asio::awaitable<void> limited_loop(benchmark::State* state) {
    async::CancelToken cancel;
    for (auto _ : *state) {
        auto [sender, receiver] = async::make_oneshot<int>();
        (void)sender.send(1);
        auto value = co_await async::with_limit(std::move(receiver).receive(),
                                                std::chrono::seconds(30), cancel);
        benchmark::DoNotOptimize(value);
    }
}

void BM_WithLimitReadyValue(benchmark::State& state) {
    run(limited_loop(&state));
}
BENCHMARK(BM_WithLimitReadyValue);

asio::awaitable<void> drain(async::UnboundedReceiver<int> receiver) {
    for (;;) {
        auto next = co_await receiver.receive();
        if (!next) break;
    }
}

// One producer thread, one consuming coroutine.
void BM_UnboundedFromThread(benchmark::State& state) {
    constexpr int kValues = 100000;
    for (auto _ : state) {
        auto [sender, receiver] = async::make_unbounded<int>();
        std::thread producer([sender = std::move(sender)] {
            for (int i = 0; i < kValues; ++i)
                (void)sender.send(i);
        });
        run(drain(std::move(receiver)));
        producer.join();
    }
    state.SetItemsProcessed(state.iterations() * kValues);
}
BENCHMARK(BM_UnboundedFromThread)->Unit(benchmark::kMillisecond);

struct Nothing {
    int operator()() const { return 1; }
};

asio::awaitable<void> blocking_loop(benchmark::State* state) {
    const Nothing job;
    for (auto _ : *state) {
        auto value = co_await async::run_blocking(job);
        benchmark::DoNotOptimize(value);
    }
}

void BM_RunBlockingRoundTrip(benchmark::State& state) {
    run(blocking_loop(&state));
}
BENCHMARK(BM_RunBlockingRoundTrip);

}  // namespace

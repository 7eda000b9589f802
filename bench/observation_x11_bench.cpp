// The desktop observation pipeline on a 1920x1080 virtual display, beside its floor: one copy of
// the frame plus the JPEG encoding of the already scaled frame.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

#include "desktop_io/desktop_observer.hpp"
#include "observation_floor.hpp"
#include "platform/linux/x11_capture.hpp"
#include "platform/linux/x11_window_list.hpp"

namespace {

using namespace yelt;

void BM_ObserveDesktop(benchmark::State& state) {
    auto capture = platform_linux::make_x11_capture();
    auto windows = platform_linux::make_x11_window_list();
    desktop_io::DesktopObserver observer(*capture, *windows);
    for (auto _ : state) {
        auto observation = observer.observe_desktop();
        if (!observation.screenshot) state.SkipWithError("capture failed");
        benchmark::DoNotOptimize(observation);
    }
}
BENCHMARK(BM_ObserveDesktop)->Unit(benchmark::kMillisecond);

void BM_CaptureEncodeBase64(benchmark::State& state) {
    auto capture = platform_linux::make_x11_capture();
    auto windows = platform_linux::make_x11_window_list();
    desktop_io::DesktopObserver observer(*capture, *windows);
    for (auto _ : state) {
        auto shot = observer.capture_primary_monitor();
        if (!shot) state.SkipWithError("capture failed");
        benchmark::DoNotOptimize(shot);
    }
}
BENCHMARK(BM_CaptureEncodeBase64)->Unit(benchmark::kMillisecond);

BENCHMARK(yelt::bench::BM_FloorCopyPlusJpeg)->Unit(benchmark::kMillisecond);

// The median time of one call in milliseconds, over batches.
double median_ms(const std::function<void()>& call) {
    std::vector<double> batches;
    for (int b = 0; b < 9; ++b) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 10; ++i)
            call();
        batches.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count() /
            10);
    }
    std::sort(batches.begin(), batches.end());
    return batches[batches.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The headline ratio, both measured here one after the other.
    auto capture = platform_linux::make_x11_capture();
    auto windows = platform_linux::make_x11_window_list();
    desktop_io::DesktopObserver observer(*capture, *windows);
    yelt::bench::ObservationFloor floor;
    (void)observer.observe_desktop();
    const double observe = median_ms([&] { benchmark::DoNotOptimize(observer.observe_desktop()); });
    const double floor_ms = median_ms([&] { floor.run_once(); });
    std::printf(
        "summary: desktop observation vs copy+JPEG floor | %.2fx (%.2f ms) | floor %.2f ms\n",
        observe / floor_ms, observe, floor_ms);
    return 0;
}

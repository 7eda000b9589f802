// The desktop observation pipeline on a 1920x1080 virtual display, beside its floor: one copy of
// the frame plus the JPEG encoding of the already scaled frame.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>

#include "desktop_io/desktop_observer.hpp"
#include "median_time.hpp"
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
    return yelt::bench::median_seconds(call, 10, 9) * 1e3;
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

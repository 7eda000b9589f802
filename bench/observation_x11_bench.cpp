// The desktop observation pipeline on a 1920x1080 virtual display, beside its floor: one copy of
// the frame plus the JPEG encoding of the already scaled frame.
#include <benchmark/benchmark.h>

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

}  // namespace

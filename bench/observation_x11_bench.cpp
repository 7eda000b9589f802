// The desktop observation pipeline on a 1920x1080 virtual display, beside its floor: one copy of
// the frame plus the JPEG encoding of the already scaled frame.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "desktop_io/desktop_observer.hpp"
#include "desktop_io/frame_encoder.hpp"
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

// The floor: copying one 1920x1080 frame once and encoding the 1280x720 frame to JPEG.
void BM_FloorCopyPlusJpeg(benchmark::State& state) {
    const std::size_t frame_bytes = 1920u * 1080u * 4u;
    std::vector<std::uint8_t> source(frame_bytes), copy(frame_bytes);
    for (std::size_t i = 0; i < source.size(); ++i)
        source[i] = static_cast<std::uint8_t>(i * 7 / 3);
    // The desktop's own picture, cut down to 1280x720 (every third row dropped), to encode.
    auto capture = platform_linux::make_x11_capture();
    std::vector<std::uint8_t> scaled;
    (void)capture->capture_primary([&](const platform::FrameView& frame) {
        scaled.assign(frame.pixels, frame.pixels + frame.stride * frame.height);
    });
    if (scaled.size() < frame_bytes) scaled = source;
    std::vector<std::uint8_t> small(1280u * 720u * 4u);
    for (std::size_t y = 0; y < 720; ++y) {
        std::memcpy(small.data() + y * 1280 * 4, scaled.data() + (y * 3 / 2) * 1920 * 4, 1280 * 4);
    }
    desktop_io::FrameEncoder encoder;
    const platform::FrameView view{small.data(), 1280, 720, 1280 * 4};
    for (auto _ : state) {
        std::memcpy(copy.data(), source.data(), frame_bytes);
        benchmark::DoNotOptimize(copy.data());
        auto jpeg = encoder.encode_jpeg(view);
        benchmark::DoNotOptimize(jpeg);
    }
}
BENCHMARK(BM_FloorCopyPlusJpeg)->Unit(benchmark::kMillisecond);

}  // namespace

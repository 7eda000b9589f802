#pragma once
// The floor that desktop observation is measured against, shared by the benchmarks that report
// it beside their own figures.

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "desktop_io/frame_encoder.hpp"
#include "platform/linux/x11_capture.hpp"

namespace yelt::bench {

// The floor: copying one 1920x1080 frame once and encoding the 1280x720 frame to JPEG.
class ObservationFloor {
  public:
    ObservationFloor() : source_(kFrameBytes), copy_(kFrameBytes), small_(1280u * 720u * 4u) {
        for (std::size_t i = 0; i < source_.size(); ++i)
            source_[i] = static_cast<std::uint8_t>(i * 7 / 3);
        // The desktop's own picture, cut down to 1280x720 (every third row dropped), to encode.
        auto capture = platform_linux::make_x11_capture();
        std::vector<std::uint8_t> scaled;
        (void)capture->capture_primary([&](const platform::FrameView& frame) {
            scaled.assign(frame.pixels, frame.pixels + frame.stride * frame.height);
        });
        if (scaled.size() < kFrameBytes) scaled = source_;
        for (std::size_t y = 0; y < 720; ++y) {
            std::memcpy(small_.data() + y * 1280 * 4, scaled.data() + (y * 3 / 2) * 1920 * 4,
                        1280 * 4);
        }
    }
    void run_once() {
        std::memcpy(copy_.data(), source_.data(), kFrameBytes);
        benchmark::DoNotOptimize(copy_.data());
        auto jpeg = encoder_.encode_jpeg({small_.data(), 1280, 720, 1280 * 4});
        benchmark::DoNotOptimize(jpeg);
    }

  private:
    static constexpr std::size_t kFrameBytes = 1920u * 1080u * 4u;
    std::vector<std::uint8_t> source_, copy_, small_;
    desktop_io::FrameEncoder encoder_;
};

inline void BM_FloorCopyPlusJpeg(benchmark::State& state) {
    ObservationFloor floor;
    for (auto _ : state)
        floor.run_once();
}

}  // namespace yelt::bench

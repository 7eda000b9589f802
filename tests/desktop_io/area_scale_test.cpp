// Reduction by area averaging keeps thin lines: the brightness of any part of the picture stays
// what it was, where a two-tap filter would drop or double the lines it falls between.
#include "desktop_io/area_scale.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace yelt::desktop_io {
namespace {

// A grid of 1-px white lines every `period` pixels on black, 4 bytes per pixel.
std::vector<std::uint8_t> line_grid(std::uint32_t width, std::uint32_t height,
                                    std::uint32_t period) {
    std::vector<std::uint8_t> pixels(std::size_t{width} * height * 4);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            const std::uint8_t v = (x % period == 0 || y % period == 0) ? 255 : 0;
            for (int c = 0; c < 4; ++c)
                pixels[(std::size_t{y} * width + x) * 4 + c] = v;
        }
    }
    return pixels;
}

TEST(AreaScale, LineGridKeepsItsBrightnessEverywhere) {
    struct Case {
        std::uint32_t sw, sh, dw, dh, period;
    };
    // 3840 and 2560 to 1280 (the model's picture), 1920 to 1280 (1.5x), a screenshot to the
    // phone's 270-px thumbnail.
    for (const Case c : {Case{3840, 2160, 1280, 720, 3}, Case{3840, 2160, 1280, 720, 4},
                         Case{3840, 2160, 1280, 720, 5}, Case{2560, 1440, 1280, 720, 3},
                         Case{1920, 1080, 1280, 720, 3}, Case{1920, 1080, 1280, 720, 4},
                         Case{1280, 720, 270, 152, 4}, Case{1920, 1080, 270, 152, 3}}) {
        SCOPED_TRACE(testing::Message() << c.sw << "x" << c.sh << " to " << c.dw << "x" << c.dh
                                        << ", lines every " << c.period);
        const auto source = line_grid(c.sw, c.sh, c.period);
        double mean = 0;
        for (std::size_t i = 0; i < source.size(); i += 4)
            mean += source[i];
        mean /= double(c.sw) * c.sh;
        std::vector<std::uint8_t> scaled(std::size_t{c.dw} * c.dh * 4);
        AreaScaler scaler;
        ASSERT_TRUE(scaler.scale(source.data(), std::size_t{c.sw} * 4, c.sw, c.sh, scaled.data(),
                                 std::size_t{c.dw} * 4, c.dw, c.dh));
        // Blocks of the scaled picture that stand for a whole number of the grid's periods.
        const auto whole_periods = [&](std::uint32_t from, std::uint32_t to) {
            for (std::uint32_t b = 4; b < 200; ++b) {
                if (std::uint64_t{b} * from % (std::uint64_t{to} * c.period) == 0) return b;
            }
            return 0u;
        };
        const std::uint32_t bw = whole_periods(c.sw, c.dw);
        const std::uint32_t bh = whole_periods(c.sh, c.dh);
        ASSERT_GT(bw * bh, 0u);
        double worst = 0;
        for (std::uint32_t by = 0; by + bh <= c.dh; by += bh) {
            for (std::uint32_t bx = 0; bx + bw <= c.dw; bx += bw) {
                double sum = 0;
                for (std::uint32_t y = by; y < by + bh; ++y) {
                    for (std::uint32_t x = bx; x < bx + bw; ++x) {
                        for (int ch = 0; ch < 3; ++ch)
                            sum += scaled[(std::size_t{y} * c.dw + x) * 4 + ch];
                    }
                }
                const double local = sum / (3.0 * bw * bh);
                worst = std::max(worst, std::abs(local - mean) / mean);
            }
        }
        EXPECT_LT(worst, 0.05) << "mean " << mean;
    }
}

TEST(AreaScale, FlatColourStaysExactAndEnlargingIsRefused) {
    std::vector<std::uint8_t> source(1366 * 768 * 4);
    for (std::size_t i = 0; i < source.size(); ++i)
        source[i] = static_cast<std::uint8_t>(17 + 60 * (i % 4));
    std::vector<std::uint8_t> scaled(1280 * 720 * 4);
    AreaScaler scaler;
    ASSERT_TRUE(
        scaler.scale(source.data(), 1366 * 4, 1366, 768, scaled.data(), 1280 * 4, 1280, 720));
    for (std::size_t i = 0; i < scaled.size(); ++i)
        ASSERT_EQ(scaled[i], source[i % 4]) << i;
    EXPECT_FALSE(scaler.scale(source.data(), 1366 * 4, 100, 100, scaled.data(), 200 * 4, 200, 50));
    EXPECT_FALSE(scaler.scale(source.data(), 1366 * 4, 100, 100, scaled.data(), 0, 0, 50));
}

}  // namespace
}  // namespace yelt::desktop_io

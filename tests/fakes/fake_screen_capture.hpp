/*
 * Holds one primary monitor and a matching four-byte-per-pixel buffer rebuilt by set_monitor.
 * capture_primary hands the consumer a view over that buffer with a row stride of width times
 * four, unless fail_with has set an error, which both queries then return. release_buffers only
 * counts its calls, read back through releases.
 */
#pragma once
// A screen of a chosen size filled with a gradient, or one that fails.

#include <atomic>
#include <optional>
#include <vector>

#include "platform/screen_capture.hpp"

namespace yelt::fakes {

class FakeScreenCapture final : public platform::ScreenCapture {
  public:
    explicit FakeScreenCapture(platform::MonitorRect monitor = {0, 0, 1920, 1080}) {
        set_monitor(monitor);
    }

    void set_monitor(platform::MonitorRect monitor) {
        monitor_ = monitor;
        // Width is widened to size_t first so the product is computed in size_t; the 1920x1080
        // default takes 8294400 bytes.
        pixels_.resize(std::size_t{monitor.width} * monitor.height * 4);
        for (std::size_t i = 0; i < pixels_.size(); ++i)
            pixels_[i] = static_cast<std::uint8_t>(i / 4 % 251);
    }
    void fail_with(std::optional<platform::CaptureError> error) { error_ = std::move(error); }
    [[nodiscard]] int releases() const { return releases_.load(); }

    std::expected<platform::MonitorRect, platform::CaptureError> primary_monitor() override {
        if (error_) return std::unexpected(*error_);
        return monitor_;
    }
    std::expected<void, platform::CaptureError> capture_primary(
        const std::function<void(const platform::FrameView&)>& consume) override {
        if (error_) return std::unexpected(*error_);
        consume({pixels_.data(), monitor_.width, monitor_.height, std::size_t{monitor_.width} * 4});
        return {};
    }

    void release_buffers() override { ++releases_; }

  private:
    std::atomic<int> releases_{0};
    platform::MonitorRect monitor_;
    std::vector<std::uint8_t> pixels_;
    std::optional<platform::CaptureError> error_;
};

}  // namespace yelt::fakes

#pragma once
// Reading the pixels of the primary monitor. Implementations keep their buffers between calls, so a
// frame stays valid only until the next capture on the same object.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

namespace yelt::platform {

// The primary monitor's rectangle on the desktop, in physical pixels; its origin may be anywhere.
struct MonitorRect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// One captured picture: rows top-down, 4 bytes per pixel in the order blue, green, red, unused.
struct FrameView {
    const std::uint8_t* pixels = nullptr;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::size_t stride = 0;  // bytes from one row to the next
};

// Why a capture failed; `detail` is the system's own text.
struct CaptureError {
    enum class Kind : std::uint8_t { MonitorEnumeration, NoMonitor, Capture };
    Kind kind;
    std::string detail;
};

// Thread-safe: callers on several threads are served one at a time. Every call blocks for the round
// trips to the display server (well under a frame's time with shared memory).
class ScreenCapture {
  public:
    virtual ~ScreenCapture() = default;

    // The primary monitor: the one flagged primary, else the first one reported.
    [[nodiscard]] virtual std::expected<MonitorRect, CaptureError> primary_monitor() = 0;

    // Copies the primary monitor's pixels and passes them to `consume`, which must not keep the
    // frame: its memory is reused by the next capture.
    [[nodiscard]] virtual std::expected<void, CaptureError> capture_primary(
        const std::function<void(const FrameView&)>& consume) = 0;

    // Frees the buffers kept for the next capture (a screen's worth of pixels), which that capture
    // then makes again: for when no capture is expected soon.
    virtual void release_buffers() {}
};

}  // namespace yelt::platform

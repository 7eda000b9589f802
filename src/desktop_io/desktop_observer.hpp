#pragma once
// What the task agent sees of this PC at each step: the primary monitor as a small JPEG, the open
// windows with their programs, and the program in front.

#include <cstdint>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_value.hpp"
#include "desktop_io/frame_encoder.hpp"
#include "desktop_io/observation.hpp"
#include "platform/screen_capture.hpp"
#include "platform/window_list.hpp"

namespace yelt::desktop_io {

inline constexpr std::string_view kScreenshotMime = "image/jpeg";

struct JpegCapture {
    std::vector<std::uint8_t> jpeg;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Thread-safe: calls on several threads take turns, since the buffers are shared. Every call blocks
// for the capture and the encoding (a few milliseconds).
class DesktopObserver {
  public:
    DesktopObserver(platform::ScreenCapture& capture, platform::WindowList& windows);

    // The primary monitor scaled to at most 1280 wide, as JPEG bytes. Fails with
    // "monitor enumeration failed: {}", "no monitor found", "screen capture failed: {}" or
    // "jpeg encode failed: {}".
    [[nodiscard]] std::expected<JpegCapture, std::string> capture_jpeg();

    // The same picture as the observation's screenshot record (base64 of the JPEG).
    [[nodiscard]] std::expected<Screenshot, std::string> capture_primary_monitor();

    // Never fails: a failed capture leaves out the screenshot, a failed window list is empty.
    [[nodiscard]] Observation observe_desktop();

    // The primary monitor's size in pixels, for mapping the model's positions.
    [[nodiscard]] std::expected<platform::MonitorRect, std::string> primary_monitor();

    // Frees what the capture and the encoding keep for the next picture (tens of megabytes on a
    // large screen): for when no picture is expected soon, such as after a task. The next call
    // makes them again.
    void release_buffers();

  private:
    template <typename Use>
    [[nodiscard]] std::expected<void, std::string> capture_encoded(Use&& use);

    platform::ScreenCapture& capture_;
    platform::WindowList& windows_;
    std::mutex mutex_;
    FrameEncoder encoder_;
};

// The observation's app_state object: "foreground", "screen_on" and "windows" (windows with a blank
// title left out; the foreground is the first listed window that is not minimised).
[[nodiscard]] json::Value desktop_app_state(const std::vector<platform::WindowEntry>& windows);

// The text of a capture failure.
[[nodiscard]] std::string capture_error_text(const platform::CaptureError& error);

}  // namespace yelt::desktop_io

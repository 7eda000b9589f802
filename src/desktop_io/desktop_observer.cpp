#include "desktop_io/desktop_observer.hpp"

#include <fmt/format.h>

#include "common/base64.hpp"
#include "common/text.hpp"

namespace yelt::desktop_io {

DesktopObserver::DesktopObserver(platform::ScreenCapture& capture, platform::WindowList& windows)
    : capture_(capture), windows_(windows) {}

std::string capture_error_text(const platform::CaptureError& error) {
    switch (error.kind) {
        case platform::CaptureError::Kind::MonitorEnumeration:
            return fmt::format("monitor enumeration failed: {}", error.detail);
        case platform::CaptureError::Kind::NoMonitor:
            return "no monitor found";
        case platform::CaptureError::Kind::Capture:
            break;
    }
    return fmt::format("screen capture failed: {}", error.detail);
}

void DesktopObserver::release_buffers() {
    std::lock_guard lock(mutex_);
    encoder_.release_buffers();
    capture_.release_buffers();
}

template <typename Use>
std::expected<void, std::string> DesktopObserver::capture_encoded(Use&& use) {
    std::lock_guard lock(mutex_);
    std::expected<void, std::string> outcome;
    auto captured = capture_.capture_primary([&](const platform::FrameView& frame) {
        auto encoded = encoder_.encode(frame);
        if (!encoded) {
            outcome = std::unexpected(fmt::format("jpeg encode failed: {}", encoded.error()));
            return;
        }
        use(*encoded);
    });
    if (!captured) return std::unexpected(capture_error_text(captured.error()));
    return outcome;
}

std::expected<JpegCapture, std::string> DesktopObserver::capture_jpeg() {
    JpegCapture shot;
    auto done = capture_encoded([&](const EncodedFrame& frame) {
        shot = {{frame.jpeg.begin(), frame.jpeg.end()}, frame.width, frame.height};
    });
    if (!done) return std::unexpected(std::move(done).error());
    return shot;
}

std::expected<Screenshot, std::string> DesktopObserver::capture_primary_monitor() {
    Screenshot shot;
    auto done = capture_encoded([&](const EncodedFrame& frame) {
        shot = {std::string(kScreenshotMime), frame.width, frame.height,
                base64::encode(frame.jpeg)};
    });
    if (!done) return std::unexpected(std::move(done).error());
    return shot;
}

std::expected<platform::MonitorRect, std::string> DesktopObserver::primary_monitor() {
    auto monitor = capture_.primary_monitor();
    if (!monitor) return std::unexpected(capture_error_text(monitor.error()));
    return *monitor;
}

Observation DesktopObserver::observe_desktop() {
    Observation observation;
    if (auto shot = capture_primary_monitor()) observation.screenshot = std::move(*shot);
    auto windows = windows_.list_windows();
    observation.app_state =
        desktop_app_state(windows ? *windows : std::vector<platform::WindowEntry>{});
    return observation;
}

json::Value desktop_app_state(const std::vector<platform::WindowEntry>& windows) {
    json::Array listed;
    std::optional<std::string> foreground;
    for (const auto& window : windows) {
        if (text::trim(window.title).empty()) continue;
        if (!foreground && !window.minimized) {
            foreground = window.app.empty() ? window.title : window.app;
        }
        // Member by member: g++ 12 takes the copies out of an initializer list for reads of a
        // variant before it is set.
        json::Object item;
        item.emplace("title", window.title);
        item.emplace("app", window.app);
        item.emplace("minimized", window.minimized);
        listed.emplace_back(std::move(item));
    }
    return json::Object{{"foreground", foreground.value_or("")},
                        {"screen_on", true},
                        {"windows", std::move(listed)}};
}

}  // namespace yelt::desktop_io

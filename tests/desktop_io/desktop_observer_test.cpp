/*
 * Covers DesktopObserver and its JSON writers. capture_primary_monitor turns the captured monitor
 * into a base64 JPEG at the screenshot size. observe_desktop combines that screenshot with the
 * window list into an Observation and leaves out any part whose source failed. The writers turn
 * window lists, observations and action results into JSON objects. Reading the encoded JPEG header
 * with libjpeg-turbo confirms that the reported w and h match the picture actually encoded.
 */
#include "desktop_io/desktop_observer.hpp"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include "common/base64.hpp"
#include "fakes/fake_screen_capture.hpp"
#include "fakes/fake_window_list.hpp"

namespace yelt::desktop_io {
namespace {

using platform::CaptureError;

TEST(DesktopObserver, ScreenshotIsAScaledJpegInBase64) {
    fakes::FakeScreenCapture capture;
    fakes::FakeWindowList windows;
    DesktopObserver observer(capture, windows);
    // The second monitor starts at a negative x. Only width and height decide the output size.
    const std::vector<std::pair<platform::MonitorRect, std::pair<int, int>>> cases = {
        {{0, 0, 1920, 1080}, {1280, 720}}, {{-1920, 0, 2560, 1600}, {1280, 800}},
        {{0, 0, 1366, 768}, {1280, 720}},  {{0, 0, 1280, 1024}, {1280, 1024}},
        {{0, 0, 1024, 768}, {1024, 768}},  {{0, 0, 1920, 1080}, {1280, 720}},
    };
    // One decompressor handle serves every case and is freed after the loop.
    tjhandle decoder = tjInitDecompress();
    for (const auto& [monitor, size] : cases) {
        capture.set_monitor(monitor);
        auto shot = observer.capture_primary_monitor();
        ASSERT_TRUE(shot) << shot.error();
        EXPECT_EQ(shot->mime, "image/jpeg");
        EXPECT_EQ(static_cast<int>(shot->w), size.first);
        EXPECT_EQ(static_cast<int>(shot->h), size.second);
        // Only the header is read after decoding the base64, which is enough to get the encoded
        // width and height.
        auto jpeg = base64::decode(shot->b64);
        ASSERT_TRUE(jpeg);
        int w = 0, h = 0, subsampling = 0, colorspace = 0;
        ASSERT_EQ(tjDecompressHeader3(decoder, jpeg->data(), jpeg->size(), &w, &h, &subsampling,
                                      &colorspace),
                  0);
        EXPECT_EQ(w, size.first);
        EXPECT_EQ(h, size.second);
    }
    tjDestroy(decoder);
}

TEST(DesktopObserver, CaptureFailureTexts) {
    fakes::FakeScreenCapture capture;
    fakes::FakeWindowList windows;
    DesktopObserver observer(capture, windows);
    // Each capture failure kind gets its own message. NoMonitor carries no detail text.
    const std::vector<std::pair<CaptureError, std::string>> cases = {
        {{CaptureError::Kind::MonitorEnumeration, "no display"},
         "monitor enumeration failed: no display"},
        {{CaptureError::Kind::NoMonitor, ""}, "no monitor found"},
        {{CaptureError::Kind::Capture, "BadMatch"}, "screen capture failed: BadMatch"},
    };
    for (const auto& [error, text] : cases) {
        capture.fail_with(error);
        EXPECT_EQ(observer.capture_primary_monitor().error(), text);
    }
}

TEST(DesktopObserver, ObservationLeavesOutWhatFailed) {
    fakes::FakeScreenCapture capture;
    fakes::FakeWindowList windows;
    windows.windows = {{"Doc", "Editor", false}};
    DesktopObserver observer(capture, windows);
    // With capture failing, the screenshot is absent and so is the accessibility tree. The window
    // list still yields app_state.
    capture.fail_with(CaptureError{CaptureError::Kind::NoMonitor, {}});
    auto observation = observer.observe_desktop();
    EXPECT_FALSE(observation.screenshot);
    EXPECT_FALSE(observation.a11y_tree);
    ASSERT_TRUE(observation.app_state);
    EXPECT_EQ(*observation.app_state->find("foreground"), json::Value("Editor"));

    // A failing window list gives an empty foreground and windows array with screen_on true, while
    // the screenshot returns.
    windows.error = "connection lost";
    capture.fail_with(std::nullopt);
    observation = observer.observe_desktop();
    EXPECT_TRUE(observation.screenshot);
    EXPECT_EQ(*observation.app_state,
              (json::Object{{"foreground", ""}, {"screen_on", true}, {"windows", json::Array{}}}));
}

TEST(DesktopAppState, ForegroundIsTheFirstWindowNotMinimised) {
    // Windows with a blank title are dropped and the other titles are kept untrimmed. The
    // foreground is the app of the first window not minimised, or its title when the app is empty;
    // here that is " Notes ".
    const std::vector<platform::WindowEntry> windows = {
        {"   ", "Blank", false},        // left out
        {"Mail", "Thunderbird", true},  // minimised
        {" Notes ", "", false},         // no program name: its title
        {"Term", "XTerm", false},
    };
    EXPECT_EQ(desktop_app_state(windows),
              (json::Object{
                  {"foreground", " Notes "},
                  {"screen_on", true},
                  {"windows",
                   json::Array{
                       json::Object{{"app", "Thunderbird"}, {"minimized", true}, {"title", "Mail"}},
                       json::Object{{"app", ""}, {"minimized", false}, {"title", " Notes "}},
                       json::Object{{"app", "XTerm"}, {"minimized", false}, {"title", "Term"}}}}}));
    // When every window is minimised, or there are none, the foreground is an empty string.
    EXPECT_EQ(*desktop_app_state({{"a", "A", true}}).find("foreground"), json::Value(""));
    EXPECT_EQ(*desktop_app_state({}).find("foreground"), json::Value(""));
}

TEST(ObservationWriters, WriteFieldNamesAndLeaveOutAbsent) {
    // The node's unset optional field and the absent app_state are left out of the JSON. Flags the
    // node does not set are written as false.
    Observation observation{
        A11yTree{
            "app", std::nullopt, {A11yNode{4, "Button", "OK", std::nullopt, {1, 2, 3, 4}, true}}},
        Screenshot{"image/png", 2, 3, "AA=="}, std::nullopt};
    EXPECT_EQ(
        observation_to_value(observation),
        (json::Object{{"a11y_tree", json::Object{{"app", "app"},
                                                 {"nodes", json::Array{json::Object{
                                                               {"bounds", json::Array{1, 2, 3, 4}},
                                                               {"clickable", true},
                                                               {"cls", "Button"},
                                                               {"editable", false},
                                                               {"focused", false},
                                                               {"id", 4},
                                                               {"scrollable", false},
                                                               {"text", "OK"}}}}}},
                      {"screenshot",
                       json::Object{{"b64", "AA=="}, {"h", 3}, {"mime", "image/png"}, {"w", 2}}}}));
    EXPECT_EQ(action_result_to_value({false, "boom", std::nullopt}),
              (json::Object{{"error", "boom"}, {"ok", false}}));
    // Data holding a JSON null is written as "data": null. In the line above, absent data is left
    // out entirely.
    EXPECT_EQ(action_result_to_value({true, std::nullopt, json::Value(nullptr)}),
              (json::Object{{"data", nullptr}, {"ok", true}}));
}

}  // namespace
}  // namespace yelt::desktop_io

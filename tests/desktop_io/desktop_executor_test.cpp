/*
 * Drives execute_desktop_action against fakes for capture, window list, input, processes,
 * clipboard and opener. It then reads the fake input's event log to see what reached the input
 * layer. Each input action shows up in the log as one "begin"…"end" session. Setting a fake's fail
 * list or error field makes a single step fail, so each error text can be compared. Action
 * coordinates are screenshot pixels, mapped through the monitor size the capture fake reports.
 */
#include "desktop_io/desktop_executor.hpp"

#include <gtest/gtest.h>

#include "fakes/fake_clipboard.hpp"
#include "fakes/fake_input.hpp"
#include "fakes/fake_opener.hpp"
#include "fakes/fake_process_runner.hpp"
#include "fakes/fake_screen_capture.hpp"
#include "fakes/fake_window_list.hpp"

namespace yelt::desktop_io {
namespace {

using Lines = std::vector<std::string>;

class ExecutorTest : public ::testing::Test {
  protected:
    // Uses the overload without a stop token; only the cancellation test passes one.
    std::expected<ActionOutcome, std::string> run(const Action& action) {
        return execute_desktop_action(ports_, action);
    }
    // Returns a reference so that tests can clear the log between checks.
    Lines& events() { return input_.log.events; }

    // A 1920x1080 monitor at the origin, so screenshot points scale by 1.5 on both axes.
    fakes::FakeScreenCapture capture_{{0, 0, 1920, 1080}};
    fakes::FakeWindowList windows_;
    fakes::FakeInput input_;
    fakes::FakeProcessRunner processes_;
    fakes::FakeClipboard clipboard_;
    fakes::FakeOpener opener_;
    // Built from capture_ and windows_, and ports_ is built from observer_. Members initialise in
    // declaration order, so this order has to stay.
    DesktopObserver observer_{capture_, windows_};
    DesktopPorts ports_{observer_, input_, processes_, clipboard_, opener_};
};

TEST_F(ExecutorTest, ClicksMapScreenshotPositionsToTheMonitor) {
    ASSERT_TRUE(run(Click{640, 360}));
    ASSERT_TRUE(run(DoubleClick{1, 1}));
    ASSERT_TRUE(run(RightClick{0, 719}));
    // Each point is scaled by 1.5: 640,360 gives 960,540; 1,1 gives 1.5 and rounds to 2,2; 0,719
    // gives 1078.5, which rounds to 1079. A double click is two left clicks inside one session.
    EXPECT_EQ(events(), (Lines{"begin", "move 960,540", "click left", "end", "begin", "move 2,2",
                               "click left", "click left", "end", "begin", "move 0,1079",
                               "click right", "end"}));
    events().clear();
    capture_.set_monitor({500, 0, 1280, 1024});  // narrow enough: used unchanged
    // Tap's leading 99 has no effect on where the pointer goes; only its x and y are mapped.
    ASSERT_TRUE(run(Tap{99, 640, 360}));
    EXPECT_EQ(events(), (Lines{"begin", "move 640,360", "click left", "end"}));
}

TEST_F(ExecutorTest, TapNeedsCoordinates) {
    // Without x the tap fails before any session opens, so not even "begin" is logged.
    auto tapped = run(Tap{5, std::nullopt, 3});
    ASSERT_FALSE(tapped);
    EXPECT_EQ(tapped.error(), "desktop tap requires x/y coordinates");
    EXPECT_TRUE(events().empty());
}

TEST_F(ExecutorTest, ClickFailures) {
    // Each entry in fail names the fake step that should fail. "boom" is the fake's error text,
    // which the executor prefixes with the step.
    input_.log.fail = {"move"};
    EXPECT_EQ(run(Click{1, 1}).error(), "mouse move failed: boom");
    input_.log.fail = {"click"};
    EXPECT_EQ(run(Click{1, 1}).error(), "click failed: boom");
    // A failure to open the input session gives "no input" for clicks and typing alike.
    input_.log.fail = {"session"};
    EXPECT_EQ(run(Click{1, 1}).error(), "no input");
    EXPECT_EQ(run(Type{{}, "x"}).error(), "no input");
    // Without a monitor size, the mapping cannot be done, and the capture's error text comes back
    // as a mouse-move failure.
    capture_.fail_with(platform::CaptureError{platform::CaptureError::Kind::NoMonitor, {}});
    input_.log.fail = {};
    EXPECT_EQ(run(Click{1, 1}).error(), "mouse move failed: no monitor found");
}

TEST_F(ExecutorTest, HotkeyPressesInOrderAndReleasesInReverse) {
    // Keys go down in the given order and come up in reverse; "Shift" with a capital is accepted.
    ASSERT_TRUE(run(Hotkey{{"ctrl", "Shift", "esc"}}));
    EXPECT_EQ(events(), (Lines{"begin", "press named0", "press named2", "press named5",
                               "release named5", "release named2", "release named0", "end"}));
    events().clear();
    // An unknown key name is rejected before anything is pressed, so no key is left held.
    auto unknown = run(Hotkey{{"ctrl", "foo"}});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "unknown hotkey key 'foo'");
    EXPECT_TRUE(events().empty());  // nothing pressed

    // With release failing, the keys still down are released in reverse as the session closes; a
    // letter is logged by its code point.
    input_.log.fail = {"release"};
    auto stuck = run(Hotkey{{"alt", "a"}});
    EXPECT_EQ(stuck.error(), "key release failed: boom");
    // What stayed held is released when the session ends.
    EXPECT_EQ(events(), (Lines{"begin", "press named1", "press U+0061", "auto-release U+0061",
                               "auto-release named1", "end"}));
    input_.log.fail = {"press"};
    EXPECT_EQ(run(Hotkey{{"alt"}}).error(), "key press failed: boom");
}

TEST_F(ExecutorTest, TypeAndKey) {
    // Tab, newline and non-ASCII text reach the fake unchanged in one type call.
    ASSERT_TRUE(run(Type{7, "héllo\tx\n"}));
    EXPECT_EQ(events(), (Lines{"begin", "type héllo\tx\n", "end"}));
    events().clear();
    // A NUL byte is refused inside the session: begin and end are logged, but nothing is typed.
    EXPECT_EQ(run(Type{{}, std::string("a\0b", 3)}).error(),
              "type failed: invalid input (the text contained a null byte)");
    EXPECT_EQ(events(), (Lines{"begin", "end"}));  // nothing typed
    input_.log.fail = {"type"};
    EXPECT_EQ(run(Type{{}, "x"}).error(), "type failed: boom");
    input_.log.fail = {};

    events().clear();
    // Enter becomes one press and release, and its outcome carries neither data nor file.
    auto enter = run(Key{PhoneKey::Enter});
    ASSERT_TRUE(enter);
    EXPECT_EQ(*enter, ActionOutcome{});
    EXPECT_EQ(events(), (Lines{"begin", "press named4", "release named4", "end"}));
    // The phone-only keys are refused with the key's name in the message.
    for (auto [key, name] : {std::pair{PhoneKey::Home, "home"},
                             {PhoneKey::Back, "back"},
                             {PhoneKey::Recents, "recents"},
                             {PhoneKey::Notifications, "notifications"}}) {
        EXPECT_EQ(run(Key{key}).error(),
                  std::string("key '") + name + "' is a phone action; not supported on desktop");
    }
    input_.log.fail = {"press"};
    EXPECT_EQ(run(Key{PhoneKey::Enter}).error(), "key failed: boom");
}

TEST_F(ExecutorTest, ScrollMovesFirstWhenPlacedAndClamps) {
    ASSERT_TRUE(run(Scroll{3, std::nullopt, std::nullopt}));
    ASSERT_TRUE(run(Scroll{-1000, 640, 360}));
    ASSERT_TRUE(run(Scroll{250, 0, std::nullopt}));
    // With no position the scroll happens where the pointer is. With one, the pointer moves first:
    // 640,360 gives 960,540. Amounts are clamped to ±100, so -1000 becomes -100 and 250 becomes
    // 100. An x without a y causes no move.
    EXPECT_EQ(events(), (Lines{"begin", "scroll 3", "end", "begin", "move 960,540", "scroll -100",
                               "end", "begin", "scroll 100", "end"}));
    input_.log.fail = {"scroll"};
    EXPECT_EQ(run(Scroll{1, {}, {}}).error(), "scroll failed: boom");
    input_.log.fail = {"move"};
    EXPECT_EQ(run(Scroll{1, 1, 1}).error(), "mouse move failed: boom");
}

TEST_F(ExecutorTest, ShellOutputIsFormatted) {
    // Stdout and stderr are joined, trimmed, and cut to 400 characters. The 1000 x's fill the cut,
    // so "ignored" never appears.
    processes_.shell_result =
        platform::CommandOutput{0, "  " + std::string(1000, 'x') + "\n", "ignored"};
    auto ok = run(ShellConfirmed{"echo a & echo b"});
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok->data, (json::Object{{"output", "exit=Some(0): " + std::string(400, 'x')}}));
    EXPECT_EQ(processes_.commands, (Lines{"echo a & echo b"}));

    // The invalid byte becomes U+FFFD, stderr follows stdout with no separator, and its trailing
    // newline is trimmed.
    processes_.shell_result = platform::CommandOutput{1, "out\xff", "err\n"};
    EXPECT_EQ(*run(ShellConfirmed{"x"})->data,
              (json::Object{{"output", "exit=Some(1): out\uFFFDerr"}}));
    processes_.shell_result = platform::CommandOutput{-2, "é", ""};
    EXPECT_EQ(*run(ShellConfirmed{"x"})->data, (json::Object{{"output", "exit=Some(-2): é"}}));
    // A missing exit code is written as None.
    processes_.shell_result = platform::CommandOutput{std::nullopt, "", "killed\n"};
    EXPECT_EQ(*run(ShellConfirmed{"x"})->data, (json::Object{{"output", "exit=None: killed"}}));
    // A command that could not be run is an error, not an outcome with output.
    processes_.shell_result = std::unexpected("timed out after 300 s");
    EXPECT_EQ(run(ShellConfirmed{"x"}).error(), "shell failed: timed out after 300 s");
}

TEST_F(ExecutorTest, ProgramsAddressesAndClipboard) {
    // Strings with shell characters reach the opener exactly as given.
    ASSERT_TRUE(run(OpenApp{"calc & rm -rf ~"}));
    ASSERT_TRUE(run(OpenUrl{"https://example.org/?a=1&b=2"}));
    EXPECT_EQ(opener_.opened, (Lines{"calc & rm -rf ~", "https://example.org/?a=1&b=2"}));
    opener_.error = "nope";
    EXPECT_EQ(run(OpenApp{"zz"}).error(), "open_app 'zz' failed: nope");
    EXPECT_EQ(run(OpenUrl{"zz"}).error(), "open_url failed: nope");

    // The path and each argument are passed as separate strings, so "a b" stays one argument.
    ASSERT_TRUE(run(RunApp{"/usr/bin/app", {"a b", "c"}}));
    EXPECT_EQ(processes_.started, (std::vector<Lines>{{"/usr/bin/app", "a b", "c"}}));
    processes_.start_error = "No such file or directory";
    EXPECT_EQ(run(RunApp{"x", {}}).error(), "run_app failed: No such file or directory");

    ASSERT_TRUE(run(ClipboardWrite{"copied"}));
    EXPECT_EQ(clipboard_.text, "copied");
    // The clipboard text is trimmed only at its end; leading spaces are kept.
    clipboard_.text = "  keep leading\t \n";
    EXPECT_EQ(*run(ClipboardRead{})->data, (json::Object{{"text", "  keep leading"}}));
    clipboard_.text = "";
    EXPECT_EQ(*run(ClipboardRead{})->data, (json::Object{{"text", ""}}));
    clipboard_.error = "timed out after 10 s";
    EXPECT_EQ(run(ClipboardRead{}).error(), "clipboard_read failed: timed out after 10 s");
    EXPECT_EQ(run(ClipboardWrite{"x"}).error(), "clipboard_write failed: timed out after 10 s");
}

TEST_F(ExecutorTest, KindsThatDoNothingHere) {
    EXPECT_EQ(run(LongPress{}).error(), "long_press is not supported on desktop");
    EXPECT_EQ(run(Swipe{}).error(), "swipe is not supported on desktop — use scroll");
    // Done and AskUser are refused as internal errors, since terminal actions are not meant to be
    // executed.
    EXPECT_EQ(run(Done{true, "ok"}).error(), "terminal action reached the executor — brain bug");
    EXPECT_EQ(run(AskUser{"?"}).error(), "terminal action reached the executor — brain bug");
    EXPECT_EQ(run(McpTool{"files", {}}).error(),
              "MCP tool 'files' is not available in this build yet");
    // Wait succeeds with an empty outcome.
    auto waited = run(Wait{1});
    ASSERT_TRUE(waited);
    EXPECT_EQ(*waited, ActionOutcome{});
}

TEST_F(ExecutorTest, WaitEndsEarlyWhenCancelled) {
    // A stop requested before the call makes a long Wait return success straight away instead of
    // sleeping.
    std::stop_source stop;
    stop.request_stop();
    EXPECT_TRUE(execute_desktop_action(ports_, Wait{10'000}, stop.get_token()));
}

TEST_F(ExecutorTest, TakeScreenshotHandsOverTheJpeg) {
    // A 2560x1440 capture is reported at its screenshot size of 1280x720.
    capture_.set_monitor({0, 0, 2560, 1440});
    auto shot = run(TakeScreenshot{});
    ASSERT_TRUE(shot) << shot.error();
    EXPECT_EQ(*shot->data, (json::Object{{"h", 720}, {"w", 1280}}));
    const auto& file = std::get<InMemoryFile>(*shot->file);
    EXPECT_TRUE(file.name.starts_with("screenshot-"));
    EXPECT_TRUE(file.name.ends_with(".jpg"));
    EXPECT_EQ(file.mime, "image/jpeg");
    ASSERT_GT(file.bytes.size(), 2u);
    // 0xFF 0xD8 is the JPEG start-of-image marker, so the bytes are a real encoded image.
    EXPECT_EQ(file.bytes[0], 0xFF);
    EXPECT_EQ(file.bytes[1], 0xD8);

    // The capture kind's prefix is added in front of its detail text.
    capture_.fail_with(platform::CaptureError{platform::CaptureError::Kind::Capture, "BadMatch"});
    EXPECT_EQ(run(TakeScreenshot{}).error(), "screen capture failed: BadMatch");
}

}  // namespace
}  // namespace yelt::desktop_io

/*
 * Tests the loop guard: the step budget check and its abort text, the screen signature that hashes
 * only some parts of an observation, and the LoopDetector that stops a task repeating one action
 * on an unchanged screen. loop_key joins an action's JSON text with the screen's part. Each step
 * passes one such key to add, which returns true once the last three keys are equal.
 */
#include "brain/loop_guard.hpp"

#include <gtest/gtest.h>

#include "common/json_writer.hpp"
#include "desktop_io/action.hpp"

namespace yelt::brain {
namespace {

namespace dio = desktop_io;

// Serializes an action to the same JSON text a loop key starts with, so tests can build keys
// without a model reply.
std::string text_of(const dio::Action& action) {
    return json::to_string(dio::action_to_value(action));
}

TEST(StepBudget, AllowsExactlyMaxSteps) {
    EXPECT_FALSE(step_budget_exhausted(1, 0));
    EXPECT_TRUE(step_budget_exhausted(1, 1));
    EXPECT_FALSE(step_budget_exhausted(5, 4));
    EXPECT_TRUE(step_budget_exhausted(5, 5));
    // step_budget_exhausted(max, used) is true once used reaches max. A max of 0 means no budget,
    // so even the largest 32-bit count stays false.
    EXPECT_FALSE(step_budget_exhausted(0, 4294967295u));
    EXPECT_EQ(step_budget_text(1),
              "aborted: step budget of 1 exhausted without completing the task");
}

TEST(ScreenSignature, MatchesSipHash13WithZeroKeys) {
    // Reference values from an independent SipHash-1-3 (keys zero) over the same bytes.
    dio::Observation o;
    o.a11y_tree = dio::A11yTree{
        "Settings", {}, {dio::A11yNode{1, "c", "OK", {}, {}}, dio::A11yNode{2, "c", {}, {}, {}}}};
    o.app_state = json::Object{{"windows", json::Array{json::Object{{"title", "Wi-Fi"}}}}};
    o.screenshot = dio::Screenshot{"image/jpeg", 1, 1, "AAAA"};
    // These fixed values pin the exact bytes and their order that go into the hash, so any change
    // to what the signature covers changes them.
    EXPECT_EQ(screen_signature(o, "Settings"), 875495047680257171ull);
    EXPECT_EQ(screen_signature(dio::Observation{}, ""), 3476900567878811119ull);
}

TEST(ScreenSignature, CoversOnlyTheListedParts) {
    dio::Observation a;
    a.a11y_tree = dio::A11yTree{"App", {}, {dio::A11yNode{1, "Button", "Go", {}, {0, 0, 1, 1}}}};
    a.app_state = json::Object{{"windows", json::Array{json::Object{{"title", "W"}, {"app", "x"}}}},
                               {"apps", json::Array{"one"}}};
    // The copy changes the node id, class and bounds, the app list and a window's app field, yet
    // must hash the same, so none of these are signed.
    dio::Observation same = a;
    same.a11y_tree->nodes[0].id = 7;
    same.a11y_tree->nodes[0].cls = "Other";
    same.a11y_tree->nodes[0].bounds = {5, 5, 6, 6};
    (*same.app_state)["apps"] = json::Array{"two"};
    (*same.app_state)["windows"] = json::Array{json::Object{{"title", "W"}, {"app", "y"}}};
    EXPECT_EQ(screen_signature(a, "App"), screen_signature(same, "App"));

    dio::Observation moved = a;
    // Node text, a window title (even turned into a non-string) and the passed title each change
    // the signature.
    moved.a11y_tree->nodes[0].text = "Go!";
    EXPECT_NE(screen_signature(a, "App"), screen_signature(moved, "App"));
    dio::Observation untitled = a;
    (*untitled.app_state)["windows"] = json::Array{json::Object{{"title", 5}}};
    EXPECT_NE(screen_signature(a, "App"), screen_signature(untitled, "App"));
    EXPECT_NE(screen_signature(a, "App"), screen_signature(a, "App2"));
}

TEST(LoopDetector, StopsOnTheThirdEqualKey) {
    dio::Observation screen;
    screen.app_state = json::Object{{"foreground", "Files"}};
    const std::string wait = text_of(dio::Wait{500});
    // The key is the action text, a '|' separator, then the screen's part.
    EXPECT_EQ(loop_key(wait, screen).substr(0, wait.size() + 1), wait + "|");

    LoopDetector loops;
    EXPECT_FALSE(loops.add(loop_key(wait, screen)));
    EXPECT_FALSE(loops.add(loop_key(wait, screen)));
    // Only the third equal key in a row returns true.
    EXPECT_TRUE(loops.add(loop_key(wait, screen)));
    EXPECT_EQ(loop_detected_text("wait", "Files"),
              "aborted: loop detected \u2014 action wait repeated 3x on 'Files'");

    // Another action in between: the window is the last three keys only.
    LoopDetector interrupted;
    const std::string tap = text_of(dio::Tap{1, {}, {}});
    EXPECT_FALSE(interrupted.add(loop_key(wait, screen)));
    EXPECT_FALSE(interrupted.add(loop_key(tap, screen)));
    // The window now holds tap, wait, wait, which are not all equal. The next wait makes three
    // equal keys.
    EXPECT_FALSE(interrupted.add(loop_key(wait, screen)));
    EXPECT_FALSE(interrupted.add(loop_key(wait, screen)));
    EXPECT_TRUE(interrupted.add(loop_key(wait, screen)));

    // A wheel whose value moves: the same swipe never loops.
    LoopDetector wheel;
    const std::string swipe = text_of(dio::Swipe{8, "up", 6, {}, {}, {}, {}, {}});
    for (int value = 0; value < 5; ++value) {
        dio::Observation o;
        o.a11y_tree =
            dio::A11yTree{"Clock", {}, {dio::A11yNode{8, "Wheel", std::to_string(value), {}, {}}}};
        // The node text goes 0..4, so every key differs and add never fires, though the swipe is
        // the same.
        EXPECT_FALSE(wheel.add(loop_key(swipe, o)));
    }
    // A long task keeps only the keys the rule looks at.
    EXPECT_EQ(wheel.size(), kLoopRepeat);

    // An empty observation still loops.
    LoopDetector empty;
    // An empty observation still gives a fixed screen part, so repeats on it are caught.
    EXPECT_FALSE(empty.add(loop_key(wait, dio::Observation{})));
    EXPECT_FALSE(empty.add(loop_key(wait, dio::Observation{})));
    EXPECT_TRUE(empty.add(loop_key(wait, dio::Observation{})));
}

}  // namespace
}  // namespace yelt::brain

/*
 * Tests build_user_text, which turns the task, step number, optional budget, step history,
 * observation and an optional note about an invalid previous reply into the prompt text sent to
 * the model. remember_step must trim the history to exactly the records that change the prompt.
 * shorten_text cuts titles to 80 characters. foreground_title picks the screen's name from the app
 * state, falling back to the tree.
 */
#include "brain/observation_text.hpp"

#include <gtest/gtest.h>

namespace yelt::brain {
namespace {

namespace dio = desktop_io;

TEST(BuildUserText, FirstStepWithoutBudgetOrHistory) {
    // A budget of 0 drops "of N" from the STEP line, and empty history drops PREVIOUS STEPS. A
    // missing screenshot is reported as unavailable. The task text is kept verbatim, spaces
    // included.
    EXPECT_EQ(build_user_text(" open maps ", 1, 0, {}, dio::Observation{}, std::nullopt),
              "TASK:  open maps \n"
              "STEP: 1\n"
              "\n"
              "SCREENSHOT: unavailable this step\n"
              "\n"
              "Reply with the single next action as one JSON object.\n");
}

TEST(BuildUserText, FullObservationAndRetryNote) {
    std::vector<StepRecord> history;
    for (std::uint32_t i = 1; i <= 10; ++i)
        history.push_back(StepRecord{R"({"kind":"wait","ms":1})", i == 10 ? "failed: x" : "ok", i});
    dio::Observation o;
    o.app_state = json::Object{
        {"foreground", "Files"},
        {"apps", json::Array{"Maps", 3, "Mail"}},
        {"windows",
         json::Array{
             json::Object{{"title", std::string(100, 't')}, {"app", "ed"}, {"minimized", true}},
             json::Object{{"minimized", "yes"}}}},
        {"keyboard_visible", false}};
    dio::A11yTree tree{{}, "Main", {}};
    tree.nodes.push_back(
        dio::A11yNode{4, "Button", "", "Send", {1, 2, 3, 4}, true, false, false, true});
    // Negative ids and bounds are printed as they are. No flags leave an empty field, hence the
    // two spaces.
    tree.nodes.push_back(dio::A11yNode{-5, "View", {}, {}, {-1, 0, 0, 0}});
    o.a11y_tree = tree;
    o.screenshot = dio::Screenshot{"image/png", 1080, 2400, "AAAA"};

    // Of ten records only the last eight (3..10) are shown, each numbered by its own step field.
    std::string expected = "TASK: t\nSTEP: 3 of 20\n\nPREVIOUS STEPS:\n";
    for (int i = 3; i <= 10; ++i)
        expected += "  " + std::to_string(i) + R"(. {"kind":"wait","ms":1} -> )" +
                    (i == 10 ? "failed: x" : "ok") + "\n";
    // The non-string app 3 is dropped, and a 100-character title is cut to 80 plus an ellipsis. A
    // window with no title and a non-bool minimized flag prints empty quotes and parentheses. A
    // tree with no app prints "unknown" with its window name in parentheses.
    expected +=
        "\n"
        "FOREGROUND: Files\n"
        "INSTALLED APPS (open any with {\"kind\":\"open_app\",\"query\":\"<name>\"}): "
        "Maps, Mail\n"
        "OPEN WINDOWS:\n"
        "  - \"" +
        std::string(80, 't') +
        "\u2026\" (ed, minimized)\n"
        "  - \"\" ()\n"
        "KEYBOARD VISIBLE: false\n"
        "APP: unknown (Main)\n"
        "UI NODES (id, class, text, flags, bounds l,t,r,b):\n"
        "  [4] Button \"Send\" clickable,focused bounds=1,2,3,4\n"
        "  [-5] View \"\"  bounds=-1,0,0,0\n"
        "SCREENSHOT: attached image, 1080x2400 px\n"
        "\n"
        "Your previous reply was INVALID: 'wait' ms must be <= 10000\n"
        "Reply again with exactly one valid JSON action.\n";
    EXPECT_EQ(build_user_text("t", 3, 20, history, o, "'wait' ms must be <= 10000"), expected);
}

TEST(BuildUserText, NodeLimitAndAppStateEdges) {
    dio::Observation o;
    // No string app names and an empty foreground drop those lines, but the OPEN WINDOWS header
    // stays even with no windows.
    o.app_state =
        json::Object{{"apps", json::Array{1, 2}}, {"windows", json::Array{}}, {"foreground", ""}};
    dio::A11yTree tree{"", {}, {}};
    for (int i = 0; i < 130; ++i)
        tree.nodes.push_back(dio::A11yNode{i, "c", {}, {}, {}});
    o.a11y_tree = tree;
    std::string text = build_user_text("t", 1, 0, {}, o, std::nullopt);
    EXPECT_EQ(text.find("INSTALLED APPS"), std::string::npos);
    EXPECT_EQ(text.find("FOREGROUND"), std::string::npos);
    EXPECT_NE(text.find("OPEN WINDOWS:\nAPP: \nUI NODES"), std::string::npos);
    EXPECT_NE(text.find("  [119] c"), std::string::npos);
    // Of 130 nodes the first 120 (ids 0..119) are listed and the other 10 are counted.
    EXPECT_EQ(text.find("  [120] c"), std::string::npos);
    EXPECT_NE(text.find("  ... 10 more nodes omitted\nSCREENSHOT"), std::string::npos);
}

TEST(RememberStep, KeepsOnlyWhatThePromptShows) {
    std::vector<StepRecord> history;
    std::vector<StepRecord> all;
    for (std::uint32_t i = 1; i <= 1000; ++i) {
        StepRecord record{R"({"kind":"wait","ms":1})", "ok " + std::to_string(i), i};
        all.push_back(record);
        remember_step(history, record);
        ASSERT_LE(history.size(), kPromptHistorySteps);
        dio::Observation o;
        // After every step the trimmed history must give the same prompt as the full one, so
        // trimming never drops a shown record.
        EXPECT_EQ(build_user_text("t", i + 1, 0, history, o, std::nullopt),
                  build_user_text("t", i + 1, 0, all, o, std::nullopt));
    }
    // After 1000 steps steps 993..1000 remain: eight records.
    EXPECT_EQ(history.front().step, 993u);
    EXPECT_EQ(history.back().step, 1000u);
}

TEST(ShortenText, CutsAt80Characters) {
    std::string eighty;
    for (int i = 0; i < 80; ++i)
        eighty += "\u00e9";
    EXPECT_EQ(shorten_text(eighty), eighty);
    // Eighty two-byte characters are kept whole, so the limit counts characters, not bytes. One
    // more character cuts the text to 80 plus an ellipsis.
    EXPECT_EQ(shorten_text(eighty + "x"), eighty + "\u2026");
}

TEST(ForegroundTitle, AppStateThenTreeApp) {
    dio::Observation o;
    EXPECT_EQ(foreground_title(o), "");
    o.a11y_tree = dio::A11yTree{"com.app", {}, {}};
    EXPECT_EQ(foreground_title(o), "com.app");
    o.app_state = json::Object{{"foreground", 5}};
    // A non-string foreground is ignored and the tree's app is used.
    EXPECT_EQ(foreground_title(o), "com.app");
    o.app_state = json::Object{{"foreground", "Files"}};
    EXPECT_EQ(foreground_title(o), "Files");
}

}  // namespace
}  // namespace yelt::brain

/*
 * Checks the fixed prompt texts against reference files under tests/brain/data. The phone prompt
 * is the base text, a newline and the phone block, and it must match its file byte for byte. The
 * desktop prompt is a reference with Windows paths, where each of four spans is swapped for its
 * Linux form. replace_once insists that each span occurs exactly once, so an edited reference file
 * cannot pass by accident.
 */
#include "brain/prompt_texts.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace yelt::brain {
namespace {

std::string read_data(std::string_view name) {
    // Binary mode keeps the file's line endings as stored, so the comparison sees its exact bytes.
    std::ifstream in(std::string(YELT_SOURCE_DIR) + "/tests/brain/data/" + std::string(name),
                     std::ios::binary);
    // A missing file fails the test here but still returns an empty string.
    EXPECT_TRUE(in) << name;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string replace_once(std::string text, std::string_view from, std::string_view to) {
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    // Searching again from one past the match catches a second occurrence, which would make the
    // swap ambiguous.
    EXPECT_EQ(text.find(from, at + 1), std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

TEST(PromptTexts, PhonePromptIsTheReferenceText) {
    std::string prompt = std::string(kBasePrompt) + "\n" + std::string(kPhoneBlock);
    EXPECT_EQ(prompt, read_data("phone_system_prompt.txt"));
    // The two sizes pin where the base text ends and the block begins, which the joined comparison
    // alone would not.
    EXPECT_EQ(kBasePrompt.size(), 1276u);
    EXPECT_EQ(kPhoneBlock.size(), 2050u);
}

TEST(PromptTexts, DesktopPromptDiffersOnlyByTheLinuxPathsAndNames) {
    std::string expected = read_data("desktop_system_prompt_windows_paths.txt");
    // The shorter home path is a prefix of this one, so it occurs only once after this swap;
    // swapping it first would fail the uniqueness check.
    expected = replace_once(expected, R"(C:\\Users\\me\\Documents)", "/home/me/Documents");
    expected = replace_once(expected, R"(C:\\Users\\me)", "/home/me");
    expected = replace_once(expected, R"("notepad")", R"("text editor")");
    expected = replace_once(expected, "open Explorer", "open the file manager");
    EXPECT_EQ(std::string(kBasePrompt) + "\n" + std::string(kDesktopBlock), expected);
}

}  // namespace
}  // namespace yelt::brain

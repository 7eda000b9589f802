#pragma once
// The fixed texts of the system prompt, compiled in from src/brain/prompts/*.txt. The system
// prompt is the base text, a line feed, and the block of the target (which starts with its own
// line feed).

#include <string_view>

namespace yelt::brain {

extern const std::string_view kBasePrompt;
extern const std::string_view kPhoneBlock;
extern const std::string_view kDesktopBlock;

}  // namespace yelt::brain

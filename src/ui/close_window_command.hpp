#pragma once
// The name of the command that closes the window: the page's close button calls it, and so does
// the error page that the shell shows when the page cannot load.

#include <string_view>

namespace yelt::ui {

inline constexpr std::string_view kCloseWindowCommand = "close_window";

}  // namespace yelt::ui

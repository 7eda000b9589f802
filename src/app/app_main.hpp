#pragma once
// The program's entry: builds the compiled-in context on a thread with an 8 MiB stack, starts the
// runtime beside the GTK loop, opens the window and runs it until it closes.

#include <string_view>

#include "app/setup_app.hpp"
#include "common/runtime.hpp"
#include "platform/linux/gtk_shell.hpp"

namespace yelt::app {

inline constexpr std::string_view kFailedToRun = "fatal: Yelt Desktop failed to run";
inline constexpr int kExitContextFailed = 101;
inline constexpr int kExitShellFailed = 1;

// Connects the shell's command bridge to the dispatcher on the runtime and its links to the
// desktop's opener, and gathers what set-up needs; returns set-up's inputs.
[[nodiscard]] SetupDeps wire_app(platform::GtkShell& shell, async::Runtime& runtime);

// The process's exit code.
[[nodiscard]] int app_main();

}  // namespace yelt::app

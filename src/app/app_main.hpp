#pragma once
// The program's entry: builds the compiled-in context on a thread with an 8 MiB stack, starts the
// runtime beside the GTK loop, opens the window and runs it until it closes.

#include <memory>
#include <string_view>

#include "app/setup_app.hpp"
#include "common/runtime.hpp"
#include "platform/linux/gtk_shell.hpp"
#include "platform/state_registry.hpp"

namespace yelt::app {

inline constexpr std::string_view kFailedToRun = "fatal: Yelt Desktop failed to run";
inline constexpr int kExitContextFailed = 101;
inline constexpr int kExitShellFailed = 1;

// Connects the shell's command bridge to the dispatcher on the runtime and its links to the
// desktop's opener, and gathers what set-up needs; returns set-up's inputs.
[[nodiscard]] SetupDeps wire_app(platform::GtkShell& shell, async::Runtime& runtime);

// The end of a run whose shell loop has ended, in a fixed order that does not hang on what still
// holds the application state: a set-up still running may start nothing more, what set-up
// attached to the runtime from other threads is detached (a late unlock of the keyring posts
// nothing to a runtime that is gone), the runtime ends
// (commands still in flight and the long-lived tasks are not resumed, queued blocking jobs such
// as a settings save finish), then the log writer writes every queued line and stops.
void end_run(std::unique_ptr<async::Runtime> runtime, const SetupDeps& deps);

// The process's exit code.
[[nodiscard]] int app_main();

}  // namespace yelt::app

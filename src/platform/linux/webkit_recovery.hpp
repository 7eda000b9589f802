#pragma once
// Keeping the window usable when the page cannot be: a web process that ends is replaced and the
// page loaded again, a failed load shows the shell's own error page with the controls a frameless
// window needs, and the page's stored data is let settle before the program ends.

#include "platform/linux/gtk_shell_core.hpp"

namespace yelt::platform {

// Loads the page into the view (again).
void load_page(ShellCore& core);

// Called for each command of the page's main frame: the first one after a load of the page tells
// the page-ready handler.
void note_page_command(ShellCore& core);

// Connects the view's crash and load-failure signals.
void watch_page(ShellCore& core);

// The page's local storage is written by WebKit's network process a little after the page stores
// it; a round trip to that process's storage after the window is gone lets the last writes land
// before the program ends. Waits at most `limit`, iterating the default main context.
void settle_site_data(WebKitWebsiteDataManager* manager, std::chrono::milliseconds limit);

}  // namespace yelt::platform

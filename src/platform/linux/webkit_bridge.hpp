#pragma once
// The page's command bridge and its window requests: the bridge key that marks the messages of the
// page's own main frame, reading and answering command messages, the frameless window's drag
// requests, and the dispatcher that delivers page events.

#include <memory>
#include <string>

#include "platform/linux/gtk_shell_core.hpp"
#include "platform/ui_dispatcher.hpp"

namespace yelt::platform {

// A fresh random bridge key in hex.
[[nodiscard]] std::string new_bridge_key();

// Connects the handlers' signals, registers the handlers, and adds the script that gives the
// page's main frame the key. Before the view is made from `content`.
void install_bridge(ShellCore& core, WebKitUserContentManager* content);

// Lets the page's calls through to the invoke handler from now on, the held ones first, in the
// order they came.
void open_bridge(ShellCore& core);

// Drops the calls still held; each answers the page with an error, if the page is still there.
void drop_held_calls(ShellCore& core);

// Delivers events through the core's queue; holds the core weakly, as the window host does.
[[nodiscard]] std::shared_ptr<UiDispatcher> make_ui_dispatcher(std::weak_ptr<ShellCore> core);

}  // namespace yelt::platform

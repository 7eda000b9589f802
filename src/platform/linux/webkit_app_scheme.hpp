#pragma once
// The page's own URI scheme, served from the asset table, and the navigation policy that keeps the
// view on it.

#include "platform/linux/gtk_shell_core.hpp"

namespace yelt::platform {

// Serves kAppScheme from the context's asset table, as a secure, CORS-enabled scheme.
void register_app_scheme(WebKitWebContext* web_context, const ui::AssetTable& assets);

// The view never leaves the page's scheme, and never opens a second window: a new-window request
// for a web address goes to the core's link opener, anything else is dropped.
void lock_navigation(ShellCore& core);

}  // namespace yelt::platform

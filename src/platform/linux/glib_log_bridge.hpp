#pragma once
// Carries the log records of GLib, GTK, WebKit and libsecret into our logger, each under its log
// domain as the target.

#include <string_view>

namespace yelt::platform {

// The target of a GLib record that has no log domain.
inline constexpr std::string_view kGlibNoDomainTarget = "glib";

// Makes our logger GLib's structured log writer. Records pass when their level is within the most
// verbose level the installed filter enables and the filter lets their target through. Only the
// first call has an effect.
void install_glib_log_bridge();

}  // namespace yelt::platform

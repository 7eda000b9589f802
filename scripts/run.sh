#!/usr/bin/env bash
# Starts Pelora; where there is no display, on a virtual one.
set -euo pipefail
program=$1
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  echo "No display found: starting Pelora on a virtual X display (Xvfb with xfwm4)."
  X11_KEEP_XDG=1 exec "$(dirname "$0")/x11-session.sh" "$program"
fi
# Pelora drives the desktop through X11; under Wayland it runs through XWayland.
GDK_BACKEND=x11 exec "$program"

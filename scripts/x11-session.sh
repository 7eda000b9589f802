#!/usr/bin/env bash
# Runs a command on a private X server: Xvfb with the xfwm4 window manager (compositor on), inside a
# D-Bus session of its own, with private XDG folders. Everything it started is stopped when the command
# ends, and the command's exit code is returned.
#   X11_SCREEN=WxHxD   screen geometry (default 1920x1080x24)
#   X11_WM=none        no window manager
#   X11_COMPOSITOR=off xfwm4 without compositing
#   X11_QUIET=1        do not announce the display
#   X11_KEEP_XDG=1     keep the caller's XDG folders (a real run rather than a test)
set -euo pipefail

# The private folders are made before the session bus starts, so that the services it starts on
# demand (the accessibility bus, a keyring) keep their sockets there too: sessions that share a
# runtime folder replace, and on exit remove, each other's sockets.
if [[ -z "${YELT_X11_TMP:-}" ]]; then
  tmp=$(mktemp -d "${TMPDIR:-/tmp}/yelt-x11.XXXXXX")
  if [[ -z "${X11_KEEP_XDG:-}" ]]; then
    mkdir -m 0700 "$tmp/data" "$tmp/config" "$tmp/cache" "$tmp/runtime"
    export XDG_DATA_HOME=$tmp/data XDG_CONFIG_HOME=$tmp/config XDG_CACHE_HOME=$tmp/cache
    export XDG_RUNTIME_DIR=$tmp/runtime
  fi
  YELT_X11_TMP=$tmp exec dbus-run-session -- "$0" "$@"
fi
tmp=$YELT_X11_TMP
unset YELT_X11_TMP
pids=()
# Services the session bus started on demand (a keyring, say) outlive the bus: stop every process
# that still carries this session's bus address, and wait (at most about 3 s) for them to end: they
# may still write to the private folders.
stop_bus_started() {
  local env pid vars var alive stopped=()
  [[ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ]] || return 0
  for env in /proc/[0-9]*/environ; do
    pid=${env#/proc/}
    pid=${pid%/environ}
    [[ $pid == "$$" ]] && continue
    { mapfile -d "" vars <"$env"; } 2>/dev/null || continue
    for var in "${vars[@]}"; do
      if [[ $var == "DBUS_SESSION_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS" ]]; then
        kill "$pid" 2>/dev/null && stopped+=("$pid")
        break
      fi
    done
  done
  for ((try = 0; try < 150; try++)); do
    alive=
    for pid in "${stopped[@]}"; do
      if kill -0 "$pid" 2>/dev/null; then
        alive=1
        break
      fi
    done
    [[ -z $alive ]] && return 0
    sleep 0.02
  done
}
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  stop_bus_started
  # A folder that a straggler still writes to is left behind rather than failing the command.
  rm -rf "$tmp" 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM

export NO_AT_BRIDGE=1 GDK_BACKEND=x11
unset WAYLAND_DISPLAY

# Xvfb compiles its keymap with xkbcomp at start; under a heavy parallel load that step now and then
# fails and the server exits at once. Such a start is tried again, twice at the most.
start_xvfb() {
  Xvfb -displayfd 3 -screen 0 "${X11_SCREEN:-1920x1080x24}" -nolisten tcp -noreset +extension RANDR \
    3>"$tmp/display" >"$tmp/xvfb.log" 2>&1 &
  xvfb=$!
  local deadline=$((SECONDS + 20))
  until [[ -s "$tmp/display" ]]; do
    kill -0 "$xvfb" 2>/dev/null || return 1
    if ((SECONDS > deadline)); then
      pids+=("$xvfb")
      return 2
    fi
    sleep 0.02
  done
  pids+=("$xvfb")
}
for try in 1 2 3; do
  rc=0
  start_xvfb || rc=$?
  ((rc == 1 && try < 3)) || break
  wait "$xvfb" 2>/dev/null || true
done
if ((rc != 0)); then
  echo "x11-session: Xvfb did not start" >&2
  cat "$tmp/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$(tr -d '[:space:]' <"$tmp/display")"
[[ -n "${X11_QUIET:-}" ]] || echo "x11-session: virtual display $DISPLAY" >&2

if [[ "${X11_WM:-xfwm4}" != none ]]; then
  xfwm4 --compositor="${X11_COMPOSITOR:-on}" --sm-client-disable >"$tmp/wm.log" 2>&1 &
  pids+=($!)
  # The window manager is ready once it has announced itself on the root window.
  deadline=$((SECONDS + 20))
  until xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; do
    if ((SECONDS > deadline)); then
      echo "x11-session: window manager did not start" >&2
      cat "$tmp/wm.log" >&2
      exit 1
    fi
    sleep 0.02
  done
fi

set +e
"$@"
rc=$?
set -e
exit "$rc"

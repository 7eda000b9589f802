#!/usr/bin/env bash
# Runs every benchmark program of a Release build; those that need a display get a virtual one.
set -euo pipefail
dir=$1
here=$(dirname "$0")
for b in "$dir"/bench/*_bench; do
  [[ -x $b ]] || continue
  echo "== $(basename "$b")"
  if [[ $(basename "$b") == *x11* ]]; then X11_QUIET=1 "$here/x11-session.sh" "$b"; else "$b"; fi
done

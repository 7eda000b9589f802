#!/usr/bin/env bash
# Runs every benchmark program of a Release build; those that need a display get a virtual one.
# A benchmark reports a headline figure by printing a line "summary: <what> | <figure> | <floor or goal>";
# those lines are gathered into one table at the end.
set -euo pipefail
dir=$1
here=$(dirname "$0")
summary=$(mktemp)
trap 'rm -f "$summary"' EXIT
for b in "$dir"/bench/*_bench; do
  [[ -x $b ]] || continue
  echo "== $(basename "$b")"
  if [[ $(basename "$b") == *x11* ]]; then
    X11_QUIET=1 "$here/x11-session.sh" "$b"
  else
    "$b"
  fi 2>&1 | tee >(grep '^summary: ' >>"$summary")
done
wait
if [[ -s $summary ]]; then
  echo
  echo "== Summary"
  sed 's/^summary: //' "$summary" | column -t -s '|'
fi

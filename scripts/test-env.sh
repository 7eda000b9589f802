#!/usr/bin/env bash
# Launches one test program with the sanitizer settings of the test build; with --x11 first, on a
# private X server (scripts/x11-session.sh).
here=$(cd "$(dirname "$0")" && pwd)
# detect_stack_use_after_return: a callback that writes to the frame of a function that has
# returned is found only with it on; measured within the noise of these suites' run times.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$here/../tests/lsan.supp:print_suppressions=0}
# A race report does not stop the test; the program then exits with 66, which fails it.
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=0:second_deadlock_stack=1:history_size=4:suppressions=$here/../tests/tsan.supp}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
if [[ "${1:-}" == --x11 ]]; then
  shift
  # The programs these tests start listen for phones on every interface: where it can, each test
  # runs in a network namespace of its own with nothing but loopback, so nothing outside the test
  # can reach them (and the test can reach nothing but loopback).
  if [[ -z "${YELT_TEST_NETNS:-}" && $EUID -eq 0 ]] && command -v ip >/dev/null &&
     unshare --net true 2>/dev/null; then
    export YELT_TEST_NETNS=1
    exec unshare --net -- bash -c 'ip link set lo up && exec "$@"' bash "$here/test-env.sh" --x11 "$@"
  fi
  X11_QUIET=1 exec "$here/x11-session.sh" "$@"
fi
exec "$@"

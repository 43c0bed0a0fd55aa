#!/usr/bin/env bash
# Runs a test command inside a virtual X display (Xvfb) and a D-Bus session of its own, so the
# windows never reach the developer's screen and the single-instance name never meets a running
# Kestrova Desktop. Exits 77 (skipped) with the reason when either is missing.
#
#     tests/app/shell/with_display.sh COMMAND [ARGS...]
set -u
if [ -z "${KESTROVA_TEST_DISPLAY:-}" ]; then
  if ! command -v xvfb-run >/dev/null 2>&1 || ! command -v Xvfb >/dev/null 2>&1; then
    echo "SKIPPED: no virtual display: xvfb-run and Xvfb are missing (package xvfb, see scripts/setup)"
    exit 77
  fi
  export KESTROVA_TEST_DISPLAY=1
  # A random first display number keeps parallel test runs from racing for the same one.
  exec xvfb-run -a -n $((100 + RANDOM % 800)) -s "-screen 0 1600x1000x24" "$0" "$@"
fi
if [ -z "${KESTROVA_TEST_BUS:-}" ]; then
  if ! command -v dbus-run-session >/dev/null 2>&1; then
    echo "SKIPPED: no D-Bus session: dbus-run-session is missing (package dbus, see scripts/setup)"
    exit 77
  fi
  export KESTROVA_TEST_BUS=1
  exec dbus-run-session -- "$0" "$@"
fi
exec "$@"

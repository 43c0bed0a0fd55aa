#!/usr/bin/env bash
# One instance per home, also across session buses: the application on one home with two virtual
# displays, each with a session bus of its own. A launch on the second bus is refused while the
# first instance runs, naming it, and the first runs on; a launch on the first bus still hands
# over to the running instance; once the first has quit a launch on the other bus starts, and a
# holder killed with SIGKILL leaves no stale lock behind.
#
#     home_lock_test.sh APPLICATION
#
# Runs in a network namespace of its own when one can be made, so the receivers' ports are its
# own. Exit codes: 0 passed, 1 failed, 77 skipped (a tool is missing).
set -u
app=$1
source "$(dirname "$0")/../../support/shell_steps.sh"

if [ -z "${KESTROVA_HOME_LOCK_INNER:-}" ]; then
    for tool in Xvfb dbus-daemon timeout; do
        if ! command -v "$tool" >/dev/null 2>&1; then
            echo "SKIPPED: $tool is not installed (scripts/setup installs it)"
            exit 77
        fi
    done
    export KESTROVA_HOME_LOCK_INNER=1
    exec_in_own_network timeout -k 5 300 bash "$0" "$@"
fi

# ---- inside ------------------------------------------------------------------------------

work=$(mktemp -d)
export HOME=$work/home XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data XDG_CACHE_HOME=$work/cache
export XDG_RUNTIME_DIR=$work/run
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
# GTK's own allocations are not ours to account for.
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0
export NO_AT_BRIDGE=1
unset WEBKIT_INSPECTOR_SERVER DBUS_SESSION_BUS_ADDRESS
lock="$HOME/Pictures/Kestrova Library/settings/desktop-instance.lock"

helpers=()
apps=()
cleanup() {
    for pid in "${apps[@]}" "${helpers[@]}"; do kill -9 "$pid" 2>/dev/null; done
    wait 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

show_logs() {
    for log in "$work"/*.log; do
        echo "---- $(basename "$log")"
        tail -n 20 "$log"
    done
}
# A check the rest builds on: failed, the test ends here.
require() {
    check "$@"
    if [ "$failures" -ne 0 ]; then
        show_logs
        echo "$passes passed, $failures failed"
        exit 1
    fi
}
# Running, and not a zombie waiting for this shell.
alive() { [ -e "/proc/$1/stat" ] && ! sed 's/^.*) //' "/proc/$1/stat" | grep -q '^Z'; }
ended() { ! alive "$1"; }
holds() { grep -qx "pid=$1" "$lock" 2>/dev/null; }
has_line() { grep -qxF -- "$2" "$1"; }
is() { [ "$1" = "$2" ]; }

# A display and a session bus, each of its own.
display() {  # file to hold the display name
    Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$1.fd" >/dev/null 2>&1 &
    helpers+=($!)
    wait_for 20 test -s "$1.fd" || return 1
    echo ":$(cat "$1.fd")" >"$1"
}
bus() {  # file to hold the address
    local address pid
    { read -r address; read -r pid; } < <(dbus-daemon --session --fork --print-address=1 --print-pid=1)
    helpers+=("$pid")
    echo "$address" >"$1"
}
display "$work/display-a" && display "$work/display-b" && bus "$work/bus-a" && bus "$work/bus-b" || {
    echo "FAIL: no virtual display or session bus"
    exit 1
}
display_a=$(cat "$work/display-a") display_b=$(cat "$work/display-b")
bus_a=$(cat "$work/bus-a") bus_b=$(cat "$work/bus-b")

# The application on a display and bus, in the background: its pid in $started.
start() {  # display, bus, log
    DISPLAY=$1 DBUS_SESSION_BUS_ADDRESS=$2 "$app" >"$3" 2>&1 &
    started=$!
    apps+=("$started")
}
# The application on a display and bus in the foreground: its exit status in $status.
launch() {  # display, bus, log, then its arguments
    local on=$1 via=$2 log=$3
    shift 3
    DISPLAY=$on DBUS_SESSION_BUS_ADDRESS=$via timeout 30 "$app" "$@" >"$log" 2>&1
    status=$?
}

start "$display_a" "$bus_a" "$work/first.log"
first=$started
require "the first launch takes the home's lock" wait_for 60 holds "$first"
check "the lock names the first instance's display and bus" \
    bash -c 'grep -qx "display=$1" "$3" && grep -qxF "session_bus=$2" "$3"' _ "$display_a" "$bus_a" "$lock"

launch "$display_b" "$bus_b" "$work/second.log"
check "a launch on another session bus exits 1" is "$status" 1
check "and names the running instance" has_line "$work/second.log" \
    "[Kestrova Desktop] another instance (pid $first, display $display_a) is using this home's settings; quit it first"
check "the first instance runs on" alive "$first"
check "and still holds the lock" holds "$first"

launch "$display_a" "$bus_a" "$work/same-bus.log"
check "a launch on the same bus hands over to the running instance" is "$status" 0
check "which runs on" alive "$first"

launch "$display_a" "$bus_a" "$work/quit.log" --quit
check "--quit over the first bus quits it" is "$status" 0
check "the first instance ends" wait_for 30 ended "$first"

start "$display_b" "$bus_b" "$work/third.log"
third=$started
require "then a launch on the other bus starts" wait_for 60 holds "$third"
check "and runs" alive "$third"

kill -9 "$third"
wait "$third" 2>/dev/null
start "$display_a" "$bus_a" "$work/fourth.log"
fourth=$started
require "after a holder was killed a new launch starts" wait_for 60 holds "$fourth"
launch "$display_a" "$bus_a" "$work/quit-again.log" --quit
check "and quits" is "$status" 0
check "its process ends" wait_for 30 ended "$fourth"

[ "$failures" -eq 0 ] || show_logs
echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]

#!/usr/bin/env bash
# The tray over D-Bus: the harness (real receivers, the real tray) on a private session bus under
# Xvfb, first without any tray host, then with a StatusNotifierWatcher of the test's own; the
# menu read and clicked through com.canonical.dbusmenu as a tray host would.
#
#     tray_dbus_test.sh HARNESS WATCHER
#
# Runs in a network namespace of its own when one can be made, so the receivers' ports
# 8765-8795 are free for it alone. Exit codes: 0 passed, 1 failed.
set -u
harness=$1
watcher=$2
source "$(dirname "$0")/../../support/shell_steps.sh"

if [ -z "${KESTROVA_TRAY_TEST_INNER:-}" ]; then
    for tool in dbus-run-session xvfb-run gdbus timeout; do
        if ! command -v "$tool" >/dev/null 2>&1; then
            echo "FAIL: $tool is not installed (scripts/setup installs it)"
            exit 1
        fi
    done
    export KESTROVA_TRAY_TEST_INNER=1
    exec_in_own_network timeout -k 5 150 dbus-run-session -- xvfb-run -a -s "-screen 0 640x480x24" bash "$0" "$@"
fi

# ---- on the private bus, under Xvfb -------------------------------------------------------

work=$(mktemp -d)
export HOME=$work/home XDG_DATA_HOME=$work/data XDG_RUNTIME_DIR=$work/run XDG_CACHE_HOME=$work/cache
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
# GTK's own allocations are not ours to account for.
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0
export NO_AT_BRIDGE=1

pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
    wait 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

has_line() { grep -qF -- "$2" "$1"; }
not() { ! "$@"; }
count_lines() { grep -cF -- "$2" "$1"; }
more_lines() { [ "$(count_lines "$1" "$2")" -gt "$3" ]; }
port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
port_closed() { ! port_open "$1"; }
all_closed() { for p in "$@"; do port_open "$p" && return 1; done; return 0; }
all_open() { for p in "$@"; do port_open "$p" || return 1; done; return 0; }

start_harness() {  # name: logs in $work/NAME.out and NAME.err
    "$harness" "$work/scratch" >"$work/$1.out" 2>"$work/$1.err" &
    harness_pid=$!
    pids+=("$harness_pid")
    wait_for 60 has_line "$work/$1.out" "ports " || { echo "harness did not start:"; cat "$work/$1.err"; exit 1; }
    read -r _ a b d < <(grep '^ports ' "$work/$1.out")
    port_a=${a#space-a=}
    port_b=${b#space-b=}
    port_default=${d#default=}
}
close_to_background() {  # the harness's sentence right now
    local before
    before=$(count_lines "$work/$1.out" "close-to-background:")
    kill -USR1 "$harness_pid"
    wait_for 5 more_lines "$work/$1.out" "close-to-background:" "$before"
    grep '^close-to-background:' "$work/$1.out" | tail -1
}

# 0. No session bus at all: no item, no bus of its own started, the application runs on.
env -u DBUS_SESSION_BUS_ADDRESS "$harness" "$work/scratch" >"$work/busless.out" 2>"$work/busless.err" &
harness_pid=$!
pids+=("$harness_pid")
check "no session bus: the harness starts" wait_for 60 has_line "$work/busless.out" "ports "
check "no session bus: the console says the tray is unavailable" has_line "$work/busless.err" "system tray unavailable"
no_process() { ! grep -qx -- "$1" /proc/[0-9]*/comm 2>/dev/null; }
check "no session bus: no bus was launched for it" no_process dbus-launch
check "no session bus: close-to-background names the missing tray" \
    has_line <(close_to_background busless) "the system tray is unavailable"
check "no session bus: the harness keeps running" kill -0 "$harness_pid"
kill "$harness_pid"
wait "$harness_pid" 2>/dev/null

# 1. No tray host: the tray is unavailable, the application runs on and says so.
start_harness lonely
check "no watcher: the console says the tray is unavailable" \
    wait_for 10 has_line "$work/lonely.err" "system tray unavailable: no status notifier host on the session bus"
check "no watcher: the harness keeps running" kill -0 "$harness_pid"
check "no watcher: the receivers stay available" all_open "$port_a" "$port_b"
check "no watcher: close-to-background names the missing tray" \
    has_line <(close_to_background lonely) "the system tray is unavailable; launch Kestrova Desktop again"

# 2. A tray host appears later: the item registers with it.
"$watcher" >"$work/watcher.out" 2>"$work/watcher.err" &
pids+=($!)
check "a watcher that comes later gets the item" wait_for 10 has_line "$work/watcher.out" "registered "
check "close-to-background is active again" \
    has_line <(close_to_background lonely) "Close-to-background is active; the background monitor is running"
kill "$harness_pid"
wait "$harness_pid" 2>/dev/null

# 3. With the host from the start.
: >"$work/watcher.out"
kill "${pids[-1]}"
wait "${pids[-1]}" 2>/dev/null
"$watcher" >"$work/watcher.out" 2>"$work/watcher.err" &
pids+=($!)
wait_for 5 has_line "$work/watcher.out" "ready"
start_harness tray
wait_for 10 has_line "$work/watcher.out" "registered " || { echo "FAIL: no registration"; cat "$work/tray.err"; exit 1; }
entry=$(grep '^registered ' "$work/watcher.out" | tail -1 | cut -d' ' -f2)
bus=${entry%%/*}
object=/${entry#*/}

item_property() {
    gdbus call --session -d "$bus" -o "$object" -m org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem "$1"
}
check "the watcher lists the item" has_line <(gdbus call --session -d org.kde.StatusNotifierWatcher \
    -o /StatusNotifierWatcher -m org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierWatcher \
    RegisteredStatusNotifierItems) "$entry"
check "the item is kestrova-status" has_line <(item_property Id) "'kestrova-status'"
check "the item is active" has_line <(item_property Status) "'Active'"
check "the tooltip says ready" has_line <(item_property Title) "Kestrova Desktop — ready for local backups"
check "the icon is the drawn one" has_line <(item_property IconName) "kestrova-tray.png"
is_png() { head -c 8 "$1" | grep -q PNG; }
check "the icon file is a PNG" is_png "$XDG_RUNTIME_DIR/kestrova-desktop/kestrova-tray.png"
check "the item's object is introspectable" has_line \
    <(gdbus introspect --session -d "$bus" -o "$object") "interface org.kde.StatusNotifierItem"
menu=$(item_property Menu | grep -o "'/[^']*'" | tr -d "'")
layout() { gdbus call --session -d "$bus" -o "$menu" -m com.canonical.dbusmenu.GetLayout -- 0 -1 '["label","enabled","type"]'; }
item_id() { layout | grep -o "([0-9]*, {[^}]*'label': <'$1'>" | grep -o '^([0-9]*' | tr -d '('; }
click() { gdbus call --session -d "$bus" -o "$menu" -m com.canonical.dbusmenu.Event -- "$(item_id "$1")" clicked '<0>' 0 >/dev/null; }
# An item's entry, with its properties in whatever order the menu gives them.
item_entry() { layout | grep -o "([0-9]*, {[^}]*'label': <'$1'>[^}]*}" | head -1; }
shown() { item_entry "$1" | grep -q "'label'"; }
enabled() { shown "$1" && ! item_entry "$1" | grep -q "'enabled': <false>"; }
disabled() { item_entry "$1" | grep -q "'enabled': <false>"; }
enabled_menu() { disabled "Receiving enabled" && enabled "Open Kestrova" && enabled "Pause Receiving" &&
    disabled "Resume Receiving" && enabled "Quit Kestrova"; }
paused_menu() { shown "Receiving paused" && disabled "Pause Receiving" && enabled "Resume Receiving"; }

check "menu: status line and Resume disabled; Open, Pause, Quit enabled" enabled_menu
check "menu: a separator before Quit" has_line <(layout) "'type': <'separator'>"
check "the receivers listen before the pause" all_open "$port_a" "$port_b" "$port_default"

# Pause: every receiver stops, its port closes.
click "Pause Receiving"
check "pause: every port closes (both spaces and the default)" wait_for 10 all_closed "$port_a" "$port_b" "$port_default"
check "pause: status line paused, Pause disabled, Resume enabled" wait_for 5 paused_menu
check "pause: the tooltip says paused" has_line <(item_property Title) "Kestrova Desktop — receiving paused"
check "pause: the console line" has_line "$work/tray.err" "[Kestrova Desktop] receivers paused from system tray"
sleep 0.5  # a few background passes: paused, nothing starts again
check "pause: the background runtime starts nothing" all_closed "$port_a" "$port_b"

# Resume: the two spaces come back on their ports; the default receiver stays stopped.
click "Resume Receiving"
check "resume: both spaces listen on the same ports" wait_for 20 all_open "$port_a" "$port_b"
check "resume: the default receiver stays stopped" port_closed "$port_default"
check "resume: the menu is back to receiving enabled" wait_for 5 enabled_menu
check "resume: the console line" has_line "$work/tray.err" "[Kestrova Desktop] receivers resumed from system tray"
check "resume: the window is not shown" not has_line "$work/tray.out" "main window shown"

# A resume that fails for one space starts none of them.
click "Pause Receiving"
wait_for 10 all_closed "$port_a" "$port_b"
mv "$work/scratch/spaces/space-b" "$work/scratch/spaces/space-b.away"
click "Resume Receiving"
check "failed resume: the error names the space" wait_for 20 has_line "$work/tray.err" \
    "unable to resume receivers from tray: unable to resume all paused receivers: space-b: The backup folder is unavailable."
check "failed resume: the main window is shown" wait_for 5 has_line "$work/tray.out" "main window shown"
check "failed resume: neither space listens" all_closed "$port_a" "$port_b"
check "failed resume: still paused" paused_menu
sleep 0.5
check "failed resume: the background runtime starts nothing" all_closed "$port_a" "$port_b"
mv "$work/scratch/spaces/space-b.away" "$work/scratch/spaces/space-b"
click "Resume Receiving"
check "resume after the folder is back: both listen again" wait_for 20 all_open "$port_a" "$port_b"

# Open shows the window; Quit ends the process with 0 after stopping everything.
before=$(count_lines "$work/tray.out" "main window shown")
click "Open Kestrova"
check "open: the main window is shown" wait_for 5 more_lines "$work/tray.out" "main window shown" "$before"
# A middle click on the icon (the host's SecondaryActivate) shows it too.
before=$(count_lines "$work/tray.out" "main window shown")
gdbus call --session -d "$bus" -o "$object" -m org.kde.StatusNotifierItem.SecondaryActivate -- 0 0 >/dev/null
check "middle click: the main window is shown" wait_for 5 more_lines "$work/tray.out" "main window shown" "$before"
click "Quit Kestrova"
wait "$harness_pid"
code=$?
check "quit: exit code 0" [ "$code" = 0 ]
check "quit: the harness went through its exit" has_line "$work/tray.out" "exited"
check "quit: every port is closed" all_closed "$port_a" "$port_b"

if [ "$failures" != 0 ] || [ -n "${KESTROVA_TRAY_TEST_LOGS:-}" ]; then
    for log in "$work"/*.out "$work"/*.err; do
        echo "---- ${log##*/}"
        cat "$log"
    done
fi
echo "tray: $passes passed, $failures failed"
[ "$failures" = 0 ]

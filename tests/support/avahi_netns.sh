# Shared by the DNS-SD tests that run against a real avahi-daemon. Sourced with the test's
# own arguments: outside the namespaces it checks the tools (plus KESTROVA_NETNS_EXTRA_TOOLS),
# then runs the sourcing script again inside new network, mount and PID namespaces; inside them
# it mounts a private /run, sets up a veth pair that leads nowhere (10.213.0.1 on kst0), points
# D-Bus at a socket only this test has, and defines skip, check, wait_for, wait_for_count,
# has_line, has_match, the daemon's start and stop and the cleanup of every process listed in
# pids.
# Exit codes of the tests: 0 passed, 1 failed, 77 skipped (with the reason on stdout).
export PATH="$PATH:/usr/sbin:/sbin"

if [ -z "${KESTROVA_IN_TEST_NETNS:-}" ]; then
    for tool in unshare ip mount dbus-daemon avahi-daemon avahi-browse timeout sha256sum ${KESTROVA_NETNS_EXTRA_TOOLS:-}; do
        if ! command -v "$tool" >/dev/null 2>&1; then
            echo "SKIPPED: $tool is not installed (scripts/setup installs it)"
            exit 77
        fi
    done
    namespaces=(--net --mount --pid --fork --kill-child)
    export KESTROVA_TEST_USERNS=no
    if ! why=$(unshare "${namespaces[@]}" true 2>&1); then
        # Without root, a user namespace may still grant what the test needs.
        if unshare --map-root-user "${namespaces[@]}" true >/dev/null 2>&1; then
            namespaces=(--map-root-user "${namespaces[@]}")
            KESTROVA_TEST_USERNS=yes
        else
            echo "SKIPPED: cannot create network namespaces here: ${why:-unshare failed}"
            exit 77
        fi
    fi
    # The outer timeout bounds the whole run; --kill-child takes the namespace down with it.
    KESTROVA_IN_TEST_NETNS=1 timeout -k 5 100 unshare "${namespaces[@]}" bash "$0" "$@"
    exit $?
fi

# ---- inside the namespaces -------------------------------------------------------------

skip() { echo "SKIPPED: $*"; exit 77; }

mount -t tmpfs tmpfs /run 2>/dev/null || skip "cannot mount a private /run"
# A /proc of the new PID namespace, so tools that read their own /proc/PID (the sanitizers'
# leak check among them) find it.
mount -t proc proc /proc 2>/dev/null || true
mkdir -p /run/avahi-daemon /run/kestrova-test
work=/run/kestrova-test

ip link set lo up &&
    ip link add kst0 type veth peer name kst1 &&
    ip link set kst1 up &&
    ip link set kst0 multicast on up &&
    ip addr add 10.213.0.1/24 dev kst0 ||
    skip "cannot set up a veth pair in the test's network namespace"

# Until the private bus runs, the address points at nothing, so no other bus is ever used.
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/bus.sock"

failures=0
passes=0
pids=()

cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
    wait 2>/dev/null
}
trap cleanup EXIT
trap 'exit 1' TERM INT

check() {  # check DESCRIPTION COMMAND...
    local what=$1
    shift
    if "$@"; then
        echo "ok - $what"
        passes=$((passes + 1))
    else
        echo "not ok - $what"
        failures=$((failures + 1))
    fi
}

# wait_for FILE EXTENDED-REGEX SECONDS: until a line of FILE matches.
wait_for() {
    local deadline=$((SECONDS + $3))
    while [ $SECONDS -lt $deadline ]; do
        grep -Eq -- "$2" "$1" 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}

has_line() { grep -Fxq -- "$2" "$1"; }
has_match() { grep -Eq -- "$2" "$1"; }

show() { echo "# --- $1"; sed 's/^/# /' "$1"; }

# start_private_avahi: a D-Bus system bus on $work/bus.sock and an avahi-daemon allowed only on
# kst0, host name kestrova-netns; sets avahi_pid. Readiness is each test's own check.
start_private_avahi() {
    cat >"$work/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>system</type><listen>unix:path=$work/bus.sock</listen>
 <policy context="default"><allow user="*"/><allow own="*"/><allow send_type="method_call"/>
 <allow send_destination="*"/><allow receive_sender="*"/></policy></busconfig>
CONF
    printf '%s\n' '[server]' 'host-name=kestrova-netns' 'allow-interfaces=kst0' 'use-ipv6=no' \
        'enable-dbus=yes' '[publish]' 'publish-hinfo=no' 'publish-workstation=no' \
        >"$work/avahi.conf"

    dbus-daemon --config-file="$work/bus.conf" --nofork >"$work/dbus.log" 2>&1 &
    pids+=($!)
    for _ in $(seq 50); do [ -S "$work/bus.sock" ] && break; sleep 0.1; done
    [ -S "$work/bus.sock" ] || { show "$work/dbus.log"; echo "not ok - private D-Bus started"; exit 1; }

    start_avahi_daemon
}

# start_avahi_daemon: (again) the avahi-daemon of start_private_avahi; sets avahi_pid.
start_avahi_daemon() {
    avahi-daemon -f "$work/avahi.conf" --no-drop-root --no-chroot --no-rlimits \
        >>"$work/avahi.log" 2>&1 &
    avahi_pid=$!
    pids+=($avahi_pid)
}

# stop_avahi_daemon: ends the daemon and waits until it is gone.
stop_avahi_daemon() {
    kill -TERM "$avahi_pid" 2>/dev/null
    wait "$avahi_pid" 2>/dev/null
    return 0
}

# wait_for_count FILE EXTENDED-REGEX COUNT SECONDS: until COUNT lines of FILE match.
wait_for_count() {
    local deadline=$((SECONDS + $4))
    while [ $SECONDS -lt $deadline ]; do
        [ "$(grep -Ec -- "$2" "$1" 2>/dev/null)" -ge "$3" ] && return 0
        sleep 0.1
    done
    return 1
}

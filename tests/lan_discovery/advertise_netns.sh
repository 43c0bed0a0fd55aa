#!/usr/bin/env bash
# The LAN advertisement against a real avahi-daemon. Multicast must never leave this machine,
# so everything runs in new network, mount and PID namespaces: a veth pair that leads
# nowhere, a private D-Bus system bus and an avahi-daemon allowed only on that veth, with
# their sockets and pid files on a tmpfs over /run that only this test sees. When the test
# ends, however it ends, the kernel kills every process left in its PID namespace.
#
# usage: advertise_netns.sh PATH/TO/kestrova-advertise-probe
# Exit 0 passed, 1 failed, 77 skipped (with the reason on stdout).
set -u

probe=${1:?usage: advertise_netns.sh PROBE}
source "$(dirname "$0")/../support/avahi_netns.sh"

# start_probe NAME ARGS...: the probe in the background, its output in $work/NAME.
start_probe() {
    local name=$1
    shift
    "$probe" "$@" >"$work/$name" 2>"$work/$name.err" &
    pids+=($!)
    eval "${name}_pid=$!"
}


fingerprint=$(printf 'kestrova test key' | sha256sum | cut -c1-64)
tag=$(printf 'kestrova.lan-tag.v2%s' "$fingerprint" | sha256sum | cut -c1-32)
base_url="https://10.213.0.1:8765"
unavailable='^log: Bonjour discovery unavailable \(-[0-9]+\)$'

# ---- no daemon at all: the receiver goes on without discovery ----

timeout 10 "$probe" publish "$base_url" 8765 "$fingerprint" >"$work/nodaemon" 2>&1
check "without a daemon the registration fails and the unavailable line is logged" \
    has_match "$work/nodaemon" "$unavailable"
check "without a daemon nothing is held" has_line "$work/nodaemon" "registration: none"

system_label=$(hostname | cut -d. -f1 | tr 'A-Z' 'a-z')
expected_fallback="hostname: none"
if printf '%s' "$system_label" | grep -Eq '^[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?$'; then
    expected_fallback="hostname: $system_label.local"
fi
timeout 10 "$probe" hostname >"$work/hostname-fallback" 2>&1
check "without Avahi the host name is the system's first label" \
    has_line "$work/hostname-fallback" "$expected_fallback"

# ---- the private bus and daemon ----

start_private_avahi

# Ready once Avahi answers with its own host name, which is also what the receiver asks for.
ready=no
for _ in $(seq 100); do
    kill -0 "$avahi_pid" 2>/dev/null || break
    if timeout 5 "$probe" hostname >"$work/hostname" 2>&1 &&
        has_line "$work/hostname" "hostname: kestrova-netns.local"; then
        ready=yes
        break
    fi
    sleep 0.1
done
if [ "$ready" != yes ] && [ "$KESTROVA_TEST_USERNS" = yes ]; then
    # Without root the daemon cannot hand its runtime folder to its own user.
    skip "avahi-daemon does not run in a user namespace: $(tail -n 1 "$work/avahi.log")"
fi
check "the Bonjour host name is Avahi's" [ "$ready" = yes ]
[ "$ready" = yes ] || { show "$work/avahi.log"; exit 1; }

# ---- register, browse, a name taken on this computer, withdraw ----

start_probe first publish "$base_url" 8765 "$fingerprint"
check "the registration is requested and logged" \
    wait_for "$work/first" '^log: Bonjour discovery registration requested$' 10
check "the instance name is Kestrova- and the tag of the fingerprint" \
    has_line "$work/first" "instance: Kestrova-$tag"
check "the registration is announced" \
    wait_for "$work/first" '^event: Bonjour discovery announced$' 10

expected_browse="=;kst0;IPv4;Kestrova-$tag;_kestrova._tcp;local;kestrova-netns.local;10.213.0.1;8765;\"tag=$tag\" \"v=2\""
timeout 10 avahi-browse -rpt _kestrova._tcp >"$work/browse" 2>&1
check "a browser resolves it to the daemon's host, the port and exactly the TXT entries v and tag" \
    has_line "$work/browse" "$expected_browse"

start_probe conflict publish "https://10.213.0.1:8766" 8766 "$fingerprint"
check "a second registration of the same instance on this computer is announced too" \
    wait_for "$work/conflict" '^event: Bonjour discovery announced$' 10
# avahi-browse writes the space and "#" of "Kestrova-<tag> #2" as decimal escapes.
expected_renamed="=;kst0;IPv4;Kestrova-$tag\\032\\0352;_kestrova._tcp;local;kestrova-netns.local;10.213.0.1;8766;\"tag=$tag\" \"v=2\""
timeout 10 avahi-browse -rpt _kestrova._tcp >"$work/browse-conflict" 2>&1
check "under Avahi's alternative name, on its own port" has_line "$work/browse-conflict" "$expected_renamed"
check "and the first keeps its name" has_line "$work/browse-conflict" "$expected_browse"
kill -TERM "$conflict_pid"
check "the second probe stops on request" wait_for "$work/conflict" '^probe: stopped$' 10

kill -USR1 "$first_pid"
check "dropping the registration" wait_for "$work/first" '^registration: dropped$' 10
withdrawn=no
for _ in $(seq 20); do
    # A browse that fails proves nothing, so only a clean one that lacks the instance counts.
    if timeout 10 avahi-browse -rpt _kestrova._tcp >"$work/browse-after" 2>&1 &&
        ! grep -Fq "Kestrova-$tag" "$work/browse-after"; then
        withdrawn=yes
        break
    fi
    sleep 0.5
done
check "withdraws the service while the process goes on" [ "$withdrawn" = yes ]
kill -TERM "$first_pid"
check "the probe stops on request" wait_for "$work/first" '^probe: stopped$' 10

# ---- the daemon restarts under a held registration ----

start_probe second publish "$base_url" 8765 "$fingerprint"
check "publishing again after a withdrawal is announced" \
    wait_for "$work/second" '^event: Bonjour discovery announced$' 10
stop_avahi_daemon
check "a daemon that quits is reported by the next poll as a withdrawal" \
    wait_for "$work/second" '^event: Bonjour discovery withdrawn$' 10
check "and the registration is kept" bash -c "! grep -q '^registration: dropped$' '$work/second'"
start_avahi_daemon
check "once the daemon is back the service is announced again" \
    wait_for_count "$work/second" '^event: Bonjour discovery announced$' 2 20
timeout 10 avahi-browse -rpt _kestrova._tcp >"$work/browse-restart" 2>&1
check "and a browser finds it as before" has_line "$work/browse-restart" "$expected_browse"
check "no failure was reported" bash -c "! grep -q 'unavailable' '$work/second'"
kill -TERM "$second_pid"
check "the probe stops on request" wait_for "$work/second" '^probe: stopped$' 10

# Sanitizer reports of the probes (leaks, undefined behaviour) land on their stderr.
for f in "$work"/*.err; do
    [ -f "$f" ] || continue
    check "$(basename "$f" .err) reported nothing on stderr" [ ! -s "$f" ]
    [ -s "$f" ] && show "$f"
done

if [ $failures -gt 0 ]; then
    for f in first conflict second nodaemon hostname browse browse-conflict browse-after browse-restart avahi.log; do
        [ -f "$work/$f" ] && show "$work/$f"
    done
fi
echo "# advertise_netns: $passes checks passed, $failures failed"
[ $failures -eq 0 ]

#!/usr/bin/env bash
# The running receiver's advertisement, seen by a browser: `kestrova-receiver serve` on a
# private address, against a real avahi-daemon. As in tests/lan_discovery/advertise_netns.sh,
# everything runs in new network, mount and PID namespaces (a veth pair leading nowhere, a
# private D-Bus and an avahi-daemon allowed only on that veth), so multicast never leaves
# this machine and nothing outlives the test.
#
# usage: receiver_advertise_netns.sh PATH/TO/kestrova-receiver
# Exit 0 passed, 1 failed, 77 skipped (with the reason on stdout).
set -u

receiver=${1:?usage: receiver_advertise_netns.sh RECEIVER}
KESTROVA_NETNS_EXTRA_TOOLS=avahi-resolve
source "$(dirname "$0")/../support/avahi_netns.sh"


export XDG_DATA_HOME="$work/data"
export HOME="$work/home"
mkdir -p "$XDG_DATA_HOME" "$HOME"
backup="$work/space"

# ---- the private bus and daemon ----

start_private_avahi

# Ready once Avahi resolves its own host name on the veth.
ready=no
for _ in $(seq 100); do
    kill -0 "$avahi_pid" 2>/dev/null || break
    if timeout 5 avahi-resolve -n kestrova-netns.local >"$work/hostname" 2>&1 &&
        has_match "$work/hostname" '^kestrova-netns\.local[[:space:]]+10\.213\.0\.1$'; then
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

# ---- the receiver: announced on its port with the tag of its key, again after a daemon
# restart, withdrawn on stop ----

"$receiver" serve "$backup" --host 10.213.0.1 >"$work/serve" 2>"$work/serve.err" &
serve_pid=$!
pids+=($serve_pid)
check "the receiver starts and prints its ready line" wait_for "$work/serve" '^\{' 20
ready=$(head -n 1 "$work/serve")
port=$(printf '%s' "$ready" | sed -n 's/.*"port":\([0-9]*\).*/\1/p')
fingerprint=$(printf '%s' "$ready" | sed -n 's/.*"tls_public_key_sha256":"\([0-9a-f]*\)".*/\1/p')
tag=$(printf 'kestrova.lan-tag.v2%s' "$fingerprint" | sha256sum | cut -c1-32)
check "the receiver took the preferred port" [ "$port" = 8765 ]
check "the ready line carries the base URL on the private address" \
    has_match "$work/serve" "\"receiver_url\":\"https://10\\.213\\.0\\.1:$port\""

expected_browse="=;kst0;IPv4;Kestrova-$tag;_kestrova._tcp;local;kestrova-netns.local;10.213.0.1;$port;\"tag=$tag\" \"v=2\""
announced=no
for _ in $(seq 40); do
    if timeout 10 avahi-browse -rpt _kestrova._tcp >"$work/browse" 2>&1 && has_line "$work/browse" "$expected_browse"; then
        announced=yes
        break
    fi
    sleep 0.25
done
check "a browser finds Kestrova-<tag> on the bound port with exactly the TXT entries v and tag" \
    [ "$announced" = yes ]
check "the receiver logged the registration request" \
    has_match "$backup/.kestrova/logs/receiver.log" '\] Bonjour discovery registration requested$'

# The daemon restarts while the receiver runs: the service comes back by itself.
stop_avahi_daemon
start_avahi_daemon
reannounced=no
for _ in $(seq 80); do
    if timeout 10 avahi-browse -rpt _kestrova._tcp >"$work/browse-restart" 2>&1 &&
        has_line "$work/browse-restart" "$expected_browse"; then
        reannounced=yes
        break
    fi
    sleep 0.25
done
check "after avahi-daemon restarts the receiver is announced again, as before" [ "$reannounced" = yes ]

kill -TERM "$serve_pid"
stopped=no
for _ in $(seq 100); do
    if ! kill -0 "$serve_pid" 2>/dev/null; then stopped=yes; break; fi
    sleep 0.1
done
wait "$serve_pid"
status=$?
check "the receiver stops on SIGTERM and exits 0" [ "$stopped/$status" = yes/0 ]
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
check "stopping withdraws the service" [ "$withdrawn" = yes ]
check "the receiver does not link the DNS-SD compatibility library" \
    bash -c "! ldd '$receiver' | grep -q libdns_sd"
check "the receiver reported nothing unexpected on stderr" \
    bash -c "! grep -v '^\[Kestrova Receiver\] ' '$work/serve.err' | grep -q ."

if [ $failures -gt 0 ]; then
    for f in serve serve.err browse browse-restart browse-after avahi.log; do
        [ -f "$work/$f" ] && show "$work/$f"
    done
fi
echo "# receiver_advertise_netns: $passes checks passed, $failures failed"
[ $failures -eq 0 ]

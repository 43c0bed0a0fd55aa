# Steps shared by the shell tests that drive the application's processes (sourced):
#
#     exec_in_own_network COMMAND...   runs COMMAND in a network namespace of its own when one can
#                                      be made (the receivers' fixed ports are then its own), else
#                                      as it is, saying so; it replaces the shell
#     check NAME COMMAND...            counts COMMAND's outcome in $passes / $failures and says it
#     wait_for SECONDS COMMAND...      polls COMMAND every 0.1 s until it succeeds
#
# The tools' own environment is the caller's.

exec_in_own_network() {
    if unshare --net --fork --kill-child true 2>/dev/null; then
        exec unshare --net --fork --kill-child bash -c 'ip link set lo up 2>/dev/null; exec "$@"' _ "$@"
    elif unshare --map-root-user --net --fork --kill-child true 2>/dev/null; then
        exec unshare --map-root-user --net --fork --kill-child bash -c 'ip link set lo up 2>/dev/null; exec "$@"' _ "$@"
    fi
    echo "note: no network namespace here; the receivers share ports 8765-8795 with the machine"
    exec "$@"
}

passes=0
failures=0
check() {
    local name=$1
    shift
    if "$@"; then
        echo "ok: $name"
        passes=$((passes + 1))
    else
        echo "FAIL: $name"
        failures=$((failures + 1))
    fi
}

wait_for() {
    local limit=$(($1 * 10))
    shift
    for ((i = 0; i < limit; i++)); do
        "$@" && return 0
        sleep 0.1
    done
    return 1
}

#!/bin/bash
# Checks the stop handling from outside: signals sent to signal-probe, its log
# lines and exit status.
set -u
probe="$1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# start ARGS...: runs the probe in the background and waits for "ready".
start() {
    : >"$work/out"
    "$probe" "$@" >"$work/out" 2>&1 &
    pid=$!
    for _ in $(seq 1 200); do
        grep -q '^ready' "$work/out" && return 0
        sleep 0.05
    done
    fail "probe $* did not get ready"; cat "$work/out"
    return 1
}

# finish SECONDS: waits at most SECONDS for the probe; sets status and elapsed (ms).
finish() {
    local begin=$(date +%s%N) deadline=$(( $(date +%s) + $1 ))
    while kill -0 "$pid" 2>/dev/null && [ "$(date +%s)" -le "$deadline" ]; do sleep 0.02; done
    if kill -0 "$pid" 2>/dev/null; then kill -9 "$pid"; fi
    wait "$pid"; status=$?
    elapsed=$(( ($(date +%s%N) - begin) / 1000000 ))
}

waitFor() { # waitFor TEXT: until the probe logged TEXT (at most 5 s)
    for _ in $(seq 1 250); do grep -qF "$1" "$work/out" && return 0; sleep 0.02; done
    return 1
}

expectLine() { grep -qF "$1" "$work/out" || { fail "$2: no line '$1'"; cat "$work/out"; }; }

# 1. One interrupt: orderly stop, status 0, quickly.
start && {
    kill -INT "$pid"; finish 20
    [ "$status" -eq 0 ] || fail "SIGINT: status $status"
    expectLine "Global stop initiated, setting up kill cord and shutting down global async executors" "SIGINT"
    expectLine "Kill cord disarmed" "SIGINT"
    expectLine "clean exit" "SIGINT"
    [ "$elapsed" -lt 3000 ] || fail "SIGINT: took $elapsed ms"
    echo "SIGINT: status $status after $elapsed ms"
}

# 2. SIGTERM and SIGHUP (console mode) stop the same way.
for sig in TERM HUP; do
    start && {
        kill -$sig "$pid"; finish 20
        [ "$status" -eq 0 ] || fail "SIG$sig: status $status"
        expectLine "Global stop initiated" "SIG$sig"
    }
done

# 3. Reload requests are only logged; the probe runs on.
for mode in "QUIT" "HUP --daemon"; do
    set -- $mode
    sig=$1; shift
    start "$@" && {
        kill -$sig "$pid"
        waitFor "Reload request" || fail "SIG$sig $*: no 'Reload request'"
        sleep 0.2
        kill -0 "$pid" 2>/dev/null || fail "SIG$sig $*: the probe ended on a reload"
        kill -INT "$pid"; finish 20
        [ "$status" -eq 0 ] || fail "SIG$sig $*: status $status after the stop"
    }
done

# 4. A second interrupt while the shutdown waits for a blocked task: fast exit.
start --stuck && {
    kill -INT "$pid"
    waitFor "Global stop initiated" || fail "stuck: no global stop"
    kill -INT "$pid"; finish 20
    [ "$status" -eq 1 ] || fail "second SIGINT: status $status"
    expectLine "Fast exit initiated" "second SIGINT"
    [ "$elapsed" -lt 3000 ] || fail "second SIGINT: took $elapsed ms"
    echo "second SIGINT: status $status after $elapsed ms"
}

# 5. A shutdown that never finishes ends by the kill cord, with status 1.
start --stuck && {
    kill -INT "$pid"; finish 30
    [ "$status" -eq 1 ] || fail "kill cord: status $status"
    expectLine "Fast exit as kill cord triggered after 10s" "kill cord"
    [ "$elapsed" -ge 9000 ] || fail "kill cord: fired after only $elapsed ms"
    echo "kill cord: status $status after $elapsed ms"
}

[ "$failures" -eq 0 ] && echo "all signal checks passed"
exit $(( failures > 0 ))

#!/bin/bash
# Checks the daemon mode of service-probe under a notification socket of its own:
# READY=1 once running, STOPPING=1 on SIGTERM, the teardown once, exit status 0.
# Usage: probe-test.sh <path of service-probe>. Exit status 77: no python3.
set -u
probe="$1"
python=/usr/bin/python3
[ -x "$python" ] || { echo "no $python: skipped"; exit 77; }
work=$(mktemp -d)
receiver=
trap '[ -n "$receiver" ] && kill "$receiver" 2>/dev/null; rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# waitFor FILE TEXT: until FILE holds a line TEXT (at most 10 s).
waitFor() {
    for _ in $(seq 1 500); do grep -qxF "$2" "$1" 2>/dev/null && return 0; sleep 0.02; done
    return 1
}

# check ADDRESS: one daemon run reporting to ADDRESS ("@name" is an abstract socket).
check() {
    local address=$1
    : >"$work/datagrams"
    "$python" - "$address" "$work/datagrams" "$work/bound" <<'PY' &
import socket, sys
address, out, bound = sys.argv[1], sys.argv[2], sys.argv[3]
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind("\0" + address[1:] if address.startswith("@") else address)
open(bound, "w").close()
s.settimeout(30)
with open(out, "a") as f:
    while True:
        data = s.recv(4096).decode()
        f.write(data + "\n")
        f.flush()
        if "STOPPING=1" in data.split("\n"):
            break
PY
    receiver=$!
    for _ in $(seq 1 250); do [ -e "$work/bound" ] && break; sleep 0.02; done
    rm -f "$work/bound"

    NOTIFY_SOCKET="$address" "$probe" --daemon >"$work/out" 2>"$work/err" &
    local pid=$!
    waitFor "$work/datagrams" "READY=1" || fail "$address: no READY=1"
    waitFor "$work/out" "running" || fail "$address: the body did not run"
    kill -TERM "$pid"
    local status
    wait "$pid"; status=$?
    [ "$status" -eq 0 ] || { fail "$address: exit status $status"; cat "$work/err"; }
    wait "$receiver"; receiver=
    grep -qxF "STOPPING=1" "$work/datagrams" || fail "$address: no STOPPING=1"
    [ "$(grep -cxF deinit "$work/out")" -eq 1 ] || fail "$address: deinit did not run exactly once"
    [ "$(head -n1 "$work/datagrams")" = "READY=1" ] || fail "$address: READY=1 is not the first report"
    grep -qxF "exit 0" "$work/out" || fail "$address: run did not return 0"
}

check "@ferrow-service-probe-$$"
check "$work/notify.sock"

# Without NOTIFY_SOCKET the daemon runs all the same.
env -u NOTIFY_SOCKET "$probe" --daemon >"$work/out" 2>"$work/err" &
pid=$!
waitFor "$work/out" "running" || fail "no socket: the body did not run"
kill -TERM "$pid"; wait "$pid"; status=$?
[ "$status" -eq 0 ] || fail "no socket: exit status $status"

[ "$failures" -eq 0 ] && echo "all service-probe checks passed"
exit $(( failures > 0 ))

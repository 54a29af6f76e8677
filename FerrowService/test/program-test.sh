#!/bin/bash
# Runs FerrowService end to end: the exit statuses of a failed start, a console
# run (data folder, log file, the configuration record, resource records, SIGINT),
# a daemon run under a notification socket of its own (READY=1, SIGTERM,
# STOPPING=1), and an interrupted "--install" that must leave a whole config.json.
# The network check runs against the cloud simulator.
# Usage: program-test.sh <FerrowService> <make-test-ca.sh> <cloud-sim>. Exit status 77: no python3.
set -u
program="$1"
makeCA="$2"
sim="$3"
python=/usr/bin/python3
[ -x "$python" ] || { echo "no $python: skipped"; exit 77; }
work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; done; rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# waitFor FILE TEXT [SECONDS]: until FILE holds TEXT (default at most 30 s).
waitFor() {
    local tries=$(( ${3:-30} * 50 ))
    for _ in $(seq 1 "$tries"); do grep -qF -- "$2" "$1" 2>/dev/null && return 0; sleep 0.02; done
    return 1
}

# makeData DIR: a data folder the service starts from (no services configured).
"$makeCA" "$work/ca" >/dev/null || { echo "no test CA"; exit 1; }
makeData() {
    mkdir -p "$1"
    cp "$work/ca/server_ca.crt" "$1/server_ca.crt"
    ( umask 077
      printf '{"des_key_1": "0123456789abcdef", "psk_secret": "demo-secret"}\n' >"$1/cloud-keys.json"
      printf '{"meta": {"version": 2}, "net": {"host": "127.0.0.1", "port": 1},
               "auth": {"token": "feedfacefeedfacefeedfacefeedface"}, "resource_interval": "2s"}\n' >"$1/config.json" )
}

# expectExit STATUS TEXT ARGS...: the program fails with STATUS and prints TEXT.
expectExit() {
    local expected=$1 text=$2
    shift 2
    "$program" "$@" >"$work/out" 2>&1
    local status=$?
    [ "$status" -eq "$expected" ] || { fail "$*: exit status $status, not $expected"; tail -5 "$work/out"; }
    grep -qF -- "$text" "$work/out" || { fail "$*: no '$text'"; tail -5 "$work/out"; }
    grep -qF "Unexpected exit due to error:" "$work/out" || fail "$*: no 'Unexpected exit due to error:'"
}

# --- Failed starts and their exit statuses.
touch "$work/a-file"
mkdir -p "$work/empty" "$work/v1"
printf '{"meta": {"version": 1}}\n' >"$work/v1/config.json"
makeData "$work/nokeys"; rm "$work/nokeys/cloud-keys.json"
makeData "$work/openkeys"; chmod 0644 "$work/openkeys/cloud-keys.json"
makeData "$work/nofolder"
printf '{"meta": {"version": 2}, "services": {"downlink": {"routing_threads": 1}}}\n' >"$work/nofolder/config.json"
expectExit 20 "Missing argument --dataDir"
expectExit 20 "Invalid path for path (not dir)" "--dataDir=$work/a-file"
expectExit 20 "Unable to verify existence of path" "--dataDir=$work/missing"
expectExit 32 "Missing configuration file" "--dataDir=$work/empty"
expectExit 21 "Configuration meta version mismatch" "--dataDir=$work/v1"
# A system error (no key file) is the fixed status for foreign failures, never 0 or 1.
expectExit 99 "Cannot open the cloud key file" "--dataDir=$work/nokeys"
expectExit 22 "cloud-keys.json" "--dataDir=$work/openkeys"
expectExit 32 "Field has no initial value services.downlink.path" "--dataDir=$work/nofolder"
grep -qF "Failed to initialize service" "$work/out" || fail "no 'Failed to initialize service'"

# --- A console run: SIGINT ends it with 0.
data="$work/data"
makeData "$data"
"$program" "--dataDir=$data" --log.level=Debug >"$work/console" 2>&1 &
pid=$!; pids+=("$pid")
waitFor "$work/console" "Data dir $data" || fail "console: no 'Data dir $data'"
waitFor "$work/console" "Current resource usage" || fail "console: no resource record"
[ -f "$data/logs/Ferrow.log" ] || fail "console: no logs/Ferrow.log"
grep -E "Debug Config .*auth=" "$work/console" | grep -qF '"token":"[FILTERED]"' ||
    fail "console: no Config record with the token filtered"
grep -qF "feedfacefeedface" "$work/console" "$data/logs/Ferrow.log" && fail "console: the token was logged"
[ -d "$data/CrashDumps" ] || fail "console: no CrashDumps folder"
[ "$(stat -c %a "$data/temp" 2>/dev/null)" = 700 ] || fail "console: no private temp folder"
# Records every resource_interval (2 s): at least three within ~5 s more.
sleep 5
[ "$(grep -cF "Current resource usage" "$work/console")" -ge 3 ] || fail "console: fewer than 3 resource records in 5 s"
# The figures match /proc: the thread count as the kernel tells it.
threads=$(awk '/^Threads:/ {print $2}' "/proc/$pid/status")
last=$(grep -F "Current resource usage" "$work/console" | tail -n1)
grep -qE "\"?numThreads\"?[:=] ?$threads\b" <<<"$last" || fail "console: numThreads is not $threads: $last"
# A reload request (SIGQUIT) is only logged.
kill -QUIT "$pid"
waitFor "$work/console" "Caught hup signal" 10 || fail "console: SIGQUIT did not log 'Caught hup signal'"
kill -0 "$pid" 2>/dev/null || fail "console: SIGQUIT ended the program"
kill -INT "$pid"
wait "$pid"; status=$?
[ "$status" -eq 0 ] || { fail "console: exit status $status after SIGINT"; tail -5 "$work/console"; }
grep -qF "Exiting" "$work/console" || fail "console: no 'Exiting'"

# A second run of the same folder starts as well (left-overs in temp are removed).
touch "$data/temp/left-over"
"$program" "--dataDir=$data" >"$work/console2" 2>&1 &
pid=$!; pids+=("$pid")
waitFor "$work/console2" "Current resource usage" || fail "second run: did not start"
[ -e "$data/temp/left-over" ] && fail "second run: temp not emptied"
kill -INT "$pid"; wait "$pid"; status=$?
[ "$status" -eq 0 ] || fail "second run: exit status $status"

# --- A daemon run under a notification socket.
: >"$work/datagrams"
"$python" - "$work/notify.sock" "$work/datagrams" "$work/bound" <<'PY' &
import socket, sys
address, out, bound = sys.argv[1], sys.argv[2], sys.argv[3]
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(address)
open(bound, "w").close()
s.settimeout(60)
with open(out, "a") as f:
    while True:
        data = s.recv(4096).decode()
        f.write(data + "\n")
        f.flush()
        if "STOPPING=1" in data.split("\n"):
            break
PY
receiver=$!; pids+=("$receiver")
for _ in $(seq 1 250); do [ -e "$work/bound" ] && break; sleep 0.02; done
NOTIFY_SOCKET="$work/notify.sock" "$program" --daemon "--dataDir=$data" >"$work/daemon" 2>&1 &
pid=$!; pids+=("$pid")
waitFor "$work/datagrams" "READY=1" || fail "daemon: no READY=1"
waitFor "$data/logs/Ferrow.log" "Current resource usage" || fail "daemon: did not start its body"
kill -TERM "$pid"
wait "$pid"; status=$?
[ "$status" -eq 0 ] || { fail "daemon: exit status $status"; tail -5 "$work/daemon"; }
wait "$receiver"
grep -qxF "STOPPING=1" "$work/datagrams" || fail "daemon: no STOPPING=1"
grep -qF "Stop requested" "$data/logs/Ferrow.log" || fail "daemon: no 'Stop requested'"

# --- "--install" killed while it saves: config.json is the old or the new one, whole.
inst="$work/install"
mkdir -p "$inst"
for i in $(seq 1 15); do
    mode=dev; [ $((i % 2)) -eq 0 ] && mode=production
    "$program" --install "--dataDir=$inst" "--config.mode=$mode" >/dev/null 2>&1 &
    p=$!
    sleep "0.0$((RANDOM % 10))"
    kill -9 "$p" 2>/dev/null
    wait "$p" 2>/dev/null
    if [ -e "$inst/config.json" ]; then
        "$python" -c 'import json,sys; d=json.load(open(sys.argv[1])); assert d["meta"]["version"]==2 and d["net"]["host"].endswith(".invalid")' \
            "$inst/config.json" || fail "install killed: config.json is not whole: $(cat "$inst/config.json")"
    fi
done

# --- The network check against the simulated cloud, then against a closed port.
keys="$work/sim-keys.json"
( umask 077; printf '{"des_key_1": "0123456789abcdef", "psk_secret": "demo-secret"}\n' >"$keys" )
"$sim" --cert "$work/ca/leaf.crt" --key "$work/ca/leaf.key" --keys "$keys" >"$work/sim" 2>&1 &
simPid=$!; pids+=("$simPid")
waitFor "$work/sim" '"port"' 10 || fail "the cloud simulator did not start"
port=$(sed -n 's/.*"port":\([0-9]*\).*/\1/p' "$work/sim")
net="$work/net"
makeData "$net"
rm "$net/cloud-keys.json"
printf '{"meta": {"version": 2}, "net": {"host": "127.0.0.1", "port": %s}}\n' "$port" >"$net/config.json"
"$program" --check-network "--dataDir=$net" >"$work/out" 2>&1; status=$?
[ "$status" -eq 0 ] || { fail "check-network: exit status $status"; tail -3 "$work/out"; }
grep -qF "Successfully connected to 127.0.0.1:$port latency: " "$work/out" || fail "check-network: no success record"

# Registration at install: one heartbeat, the token saved protected; a re-run connects nowhere.
reg="$work/reg"
mkdir -p "$reg"; cp "$work/ca/server_ca.crt" "$reg/"
"$program" --install "--dataDir=$reg" --net.host=127.0.0.1 "--net.port=$port" --register --log.level=Debug \
    >"$work/out" 2>&1; status=$?
[ "$status" -eq 0 ] || { fail "register: exit status $status"; tail -3 "$work/out"; }
grep -qF "Successfully registered token after 1 attemps(s)" "$work/out" || fail "register: no success record"
grep -qF '"token": "$ferrow-secret$' "$reg/config.json" || fail "register: no protected token in config.json"
cp "$reg/config.json" "$work/registered.json"
"$program" --install "--dataDir=$reg" --net.host=127.0.0.1 --net.port=1 --register --log.level=Debug \
    >"$work/out" 2>&1; status=$?
[ "$status" -eq 0 ] || fail "register again: exit status $status"
grep -qF "Already registered" "$work/out" || fail "register again: no 'Already registered'"
grep -qF "Registering new auth token" "$work/out" && fail "register again: registered anew"

kill -TERM "$simPid"; wait "$simPid"

# No cloud: three attempts, then a non-zero status and config.json as the install wrote it.
noc="$work/nocloud"
mkdir -p "$noc"; cp "$work/ca/server_ca.crt" "$noc/"
"$program" --install "--dataDir=$noc" --net.host=127.0.0.1 "--net.port=$port" --net.handshake_attempts=1 \
    --register >"$work/out" 2>&1; status=$?
[ "$status" -ne 0 ] || fail "register without a cloud: exit status 0"
grep -qF "Failed to register token after 3 attempt(s)" "$work/out" || fail "register without a cloud: no failure record"
grep -qF '"token"' "$noc/config.json" && fail "register without a cloud: a token was saved"
"$program" --check-network "--dataDir=$net" >"$work/out" 2>&1; status=$?
[ "$status" -ne 0 ] || fail "check-network against a closed port: exit status 0"
grep -qF "Failed err: " "$work/out" || { fail "check-network: no 'Failed err:'"; tail -3 "$work/out"; }

[ "$failures" -eq 0 ] && echo "all FerrowService program checks passed"
exit $(( failures > 0 ))

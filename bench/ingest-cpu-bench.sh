#!/usr/bin/env bash
# The gateway's CPU time per C-STORE instance received, two or more builds side
# by side in one run: the same files, storescu senders at 1 and 4 at once,
# repetitions in alternating order (A B C, C B A, ...). CPU per instance is the
# utime+stime (/proc/PID/stat) the gateway process spent over a run, from the
# first send until its last instance's "C-STORE successful" record (received,
# stored, processed, uploaded), divided by the run's instances: it holds on a
# machine busy with other work better than wall time does (contention for the
# cores still moves it a little: compare the medians and the paired ratios).
# Prints the medians and the ratios, then wall inst/s. Not run by CI; about 10
# minutes with three builds.
#
#   bench/ingest-cpu-bench.sh BIN_A BIN_B [BIN_C ...]
#
# Each build's figures are set beside the first's (B/A, C/A: the geometric mean
# and the median of the ratios of the runs of one repetition, their range).
#
# Each BIN holds FerrowService and cloud-sim (a Release build folder). Environment:
#   PARALLEL  storescu processes per run         (default "1 4")
#   KINDS     ct mr10                            (default both)
#   REPS      repetitions                        (default 8)
#   KEEP      keep the work folder (logs) when set
#   TMPDIR    where the files and the gateways' data go (default /tmp)
#
# Files (Debian's pydicom, a phantom with noise, Explicit VR Little Endian, SOP
# Instance UIDs patched in place for every run):
#   ct     0.5 MB CT-like, 512x512x16 bit    768 per run
#   mr10   10 MB DX, 2240x2240x16 bit         96 per run
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
PY=/usr/bin/python3
PARALLEL="${PARALLEL:-1 4}"
KINDS="${KINDS:-ct mr10}"
REPS="${REPS:-8}"
LETTERS=ABCDEFGHIJKLMNOPQRSTUVWXYZ

die() { echo "ingest-cpu-bench: $*" >&2; exit 1; }
(($# >= 2 && $# <= 26)) || die "usage: $0 BIN_A BIN_B [BIN_C ...]"

program() { [[ -f $1 && -x $1 ]]; }
binaries() {
    local b=$1 f s
    f=$b/FerrowService/FerrowService
    program "$f" || f=$b/FerrowService
    s=$b/tools/cloud-sim/cloud-sim
    program "$s" || s=$b/cloud-sim
    program "$f" && program "$s" || die "FerrowService or cloud-sim missing in $b"
    echo "$f $s"
}
NAMES=()
declare -A FERROW SIM
for b in "$@"; do
    name=${LETTERS:${#NAMES[@]}:1}
    read -r "FERROW[$name]" "SIM[$name]" < <(binaries "$b")
    NAMES+=("$name")
done
for t in storescu echoscu openssl ss; do command -v "$t" >/dev/null || die "$t is missing (scripts/setup)"; done
"$PY" -c 'import pydicom, numpy' || die "Debian's pydicom and numpy are missing (scripts/setup)"

kindCode() { case $1 in ct) echo 1 ;; mr10) echo 2 ;; *) die "unknown kind $1" ;; esac; }
count() { case $1 in ct) echo 768 ;; mr10) echo 96 ;; esac; }

W="$(mktemp -d "${TMPDIR:-/tmp}/ingest-cpu-bench.XXXXXX")"
chmod 0700 "$W"
pids=()
cleanup() {
    local p
    for p in "${pids[@]}"; do
        kill -TERM "$p" 2>/dev/null || true
    done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
    if [[ -n ${KEEP:-} ]]; then echo "Kept $W" >&2; else rm -rf "$W"; fi
}
trap cleanup EXIT
echo 0 >"$W/runid"

freePort() {
    local p
    while :; do
        p=$((20000 + RANDOM % 20000))
        ss -Htln "sport = :$p" | grep -q . || { echo "$p"; return; }
    done
}

waitListening() {
    local port=$1 i
    for ((i = 0; i < 600; i++)); do
        echoscu -to 2 127.0.0.1 "$port" >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    return 1
}

# ---- files -----------------------------------------------------------------------
echo "Making the test files in $W ..." >&2
for kind in $KINDS; do
    mkdir -p "$W/files/$kind"
    "$PY" "$ROOT/bench/ingest_files.py" template "$W/files/$kind" "$kind" "$(kindCode "$kind")"
    "$PY" "$ROOT/bench/ingest_files.py" copies "$W/files/$kind" "$(count "$kind")"
    rm "$W/files/$kind/template.dcm"
done

# ---- the two gateways, each with its simulated cloud ------------------------------
"$ROOT/tools/cloud-sim/make-test-ca.sh" "$W/ca" >/dev/null
declare -A GW_PID GW_PORT GW_LOG SIM_CONTROL
# startGateway NAME FERROW SIM
startGateway() {
    local name=$1 ferrow=$2 sim=$3 data="$W/gw-$1"
    mkdir -m 0700 "$data"
    cp "$W/ca/server_ca.crt" "$data/server_ca.crt"
    (
        umask 077
        printf '{"des_key_1": "%s", "psk_secret": "%s"}\n' "$(openssl rand -hex 8)" "$(openssl rand -hex 24)" \
            >"$data/cloud-keys.json"
    )
    local simOut="$W/sim-$name.out" simPort="" i
    "$sim" --cert "$W/ca/leaf.crt" --key "$W/ca/leaf.key" --keys "$data/cloud-keys.json" >"$simOut" 2>"$W/sim-$name.err" &
    pids+=($!)
    for ((i = 0; i < 300; i++)); do
        simPort=$(sed -n 's/.*"port":\([0-9]*\).*/\1/p' "$simOut" | head -1)
        [[ -z $simPort ]] || break
        sleep 0.1
    done
    [[ -n $simPort ]] || die "the cloud simulator of $name did not start"
    SIM_CONTROL[$name]=$(sed -n 's/.*"control_port":\([0-9]*\).*/\1/p' "$simOut" | head -1)
    local port
    port=$(freePort)
    (
        umask 077
        cat >"$data/config.json" <<EOF
{
    "meta": {"version": 2},
    "net": {"host": "127.0.0.1", "port": $simPort},
    "log": {"level": "Info"},
    "dicom": {"processing_mode": "retain_original"},
    "services": {"dicom-scp": {"port": $port}}
}
EOF
    )
    local cloud=(--net.host=127.0.0.1 "--net.port=$simPort")
    "$ferrow" "--dataDir=$data" --install --register "${cloud[@]}" >"$W/register-$name.log" 2>&1 ||
        die "registering gateway $name failed (see $W/register-$name.log)"
    "$ferrow" "--dataDir=$data" "${cloud[@]}" >"$W/gw-$name.log" 2>&1 &
    GW_PID[$name]=$!
    pids+=($!)
    GW_PORT[$name]=$port
    GW_LOG[$name]="$W/gw-$name.log"
    waitListening "$port" || die "FerrowService $name did not start (see $W/gw-$name.log)"
}

# Empties the records of the cloud simulator of gateway $1, which keeps every
# upload's body in memory.
resetCloud() {
    local reply
    exec 3<>"/dev/tcp/127.0.0.1/${SIM_CONTROL[$1]}"
    echo '{"cmd": "reset"}' >&3
    read -r -t 30 reply <&3 || true
    exec 3>&-
    [[ $reply == *'"ok":true'* || $reply == *'"ok": true'* ]] || die "the cloud simulator of $1 did not reset: $reply"
}

# CPU seconds (utime+stime) of process $1 so far, in clock ticks.
cpuTicks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# run NAME KIND P: one run against gateway NAME; appends
# "NAME KIND P instances ticks wall ok" to $W/results.
run() {
    local name=$1 kind=$2 p=$3
    local n per run i
    n=$(count "$kind")
    per=$((n / p))
    run=$(($(cat "$W/runid") + 1))
    echo "$run" >"$W/runid"
    mapfile -t all < <(ls "$W/files/$kind" | sort | head -n "$n" | sed "s|^|$W/files/$kind/|")
    "$PY" "$ROOT/bench/ingest_files.py" patch "$run" "${all[@]}"
    local prefix
    prefix=$(printf '1.2.826.0.1.3680043.9.7777.%s.1%04d.' "$(kindCode "$kind")" "$run")
    local before after start end senders=() log=${GW_LOG[$name]}
    before=$(cpuTicks "${GW_PID[$name]}")
    start=$(date +%s.%N)
    for ((i = 0; i < p; i++)); do
        storescu -ta 3600 -aet "BENCH$i" 127.0.0.1 "${GW_PORT[$name]}" "${all[@]:i*per:per}" \
            >"$W/scu-$run-$i.log" 2>&1 &
        senders+=($!)
    done
    local failed=0
    for i in "${senders[@]}"; do wait "$i" || failed=$((failed + 1)); done
    end=$(date +%s.%N)
    # Every instance received, processed and uploaded.
    local done=0
    for ((i = 0; i < 12000; i++)); do
        done=$(grep -a -c "C-STORE successful .*SOPInstanceUID=$prefix" "$log" || true)
        ((done >= n)) && break
        sleep 0.05
    done
    after=$(cpuTicks "${GW_PID[$name]}")
    resetCloud "$name"
    echo "$name $kind $p $n $((after - before)) $(awk -v a="$start" -v b="$end" 'BEGIN {print b - a}') $done $failed" \
        >>"$W/results"
}

echo "Starting the gateways ..." >&2
for name in "${NAMES[@]}"; do startGateway "$name" "${FERROW[$name]}" "${SIM[$name]}"; done
sleep 2
uptime >"$W/load-before"
for ((r = 0; r < REPS; r++)); do
    for kind in $KINDS; do
        for p in $PARALLEL; do
            order=("${NAMES[@]}")
            if ((r % 2 == 1)); then
                order=()
                for ((i = ${#NAMES[@]} - 1; i >= 0; i--)); do order+=("${NAMES[i]}"); done
            fi
            for name in "${order[@]}"; do
                echo "repetition $((r + 1))/$REPS: $kind, $p senders, build $name" >&2
                run "$name" "$kind" "$p"
            done
        done
    done
done
uptime >"$W/load-after"

"$PY" - "$W" "$(getconf CLK_TCK)" "$@" <<'EOF'
import math, statistics, sys
W, hz, bins = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
names = [chr(65 + i) for i in range(len(bins))]
rows = [l.split() for l in open(W + '/results')]
runs = {}
bad = 0
for name, kind, p, n, ticks, wall, done, failed in rows:
    n, done, failed = int(n), int(done), int(failed)
    if done < n or failed: bad += 1
    runs.setdefault((kind, int(p)), {}).setdefault(name, []).append(
        (int(ticks) * 1000.0 / hz / n, n / float(wall)))
geo = lambda v: math.exp(statistics.mean(math.log(x) for x in v)) if v else float('nan')

def table(title, field, unit):
    print()
    print(title)
    head = '%-5s %3s |' % ('files', 'scu')
    for name in names: head += ' %s %s |' % (name, unit)
    for name in names[1:]: head += ' %s/A geo  med (min-max)      |' % name
    print(head)
    overall = {name: [] for name in names[1:]}
    for (kind, p), by in sorted(runs.items(), key=lambda kv: (kv[0][0] != 'ct', kv[0][1])):
        line = '%-5s %3d |' % (kind, p)
        for name in names:
            line += ' %*.2f |' % (len(unit) + 2, statistics.median(x[field] for x in by.get(name, [])))
        base = [x[field] for x in by.get('A', [])]
        for name in names[1:]:
            ratios = [y / x for x, y in zip(base, [x[field] for x in by.get(name, [])]) if x > 0]
            overall[name] += ratios
            line += ' %5.3f %5.3f (%5.3f-%5.3f) |' % (geo(ratios), statistics.median(ratios), min(ratios), max(ratios))
        print(line)
    for name in names[1:]:
        r = overall[name]
        print('%s/A over all runs: geometric mean %.3f, median %.3f (%d repetition ratios)' % (
            name, geo(r), statistics.median(r), len(r)))

print()
for name, b in zip(names, bins): print('%s = %s' % (name, b))
table('Gateway CPU time per instance received (utime+stime over the run / instances), medians', 0, 'ms/inst')
print()
print('Wall inst/s (medians; the machine is shared):')
for (kind, p), by in sorted(runs.items(), key=lambda kv: (kv[0][0] != 'ct', kv[0][1])):
    print('%-5s %3d | ' % (kind, p) + '  '.join('%s %6.1f' % (name, statistics.median(x[1] for x in by.get(name, [])))
                                                for name in names))
if bad: print('!! %d runs had instances not answered with Success or not uploaded' % bad)
print('Load average before: %s' % open(W + '/load-before').read().strip())
print('Load average after:  %s' % open(W + '/load-after').read().strip())
EOF

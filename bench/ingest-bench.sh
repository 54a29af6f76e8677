#!/usr/bin/env bash
# C-STORE ingest and receive-to-uploaded of FerrowService as shipped (fsync
# before Success included), side by side with `storescp` and Orthanc on the same
# files, and the cloud upload beside the TLS copy limit. Prints one table (in
# sections). Not run by CI; takes 10-20 minutes and up to ~8 GB of disk.
#
#   bench/ingest-bench.sh [BIN_DIR]
#
# BIN_DIR holds FerrowService and cloud-sim (default: build/release's, else
# build/bench's). Environment:
#   PARALLEL      parallel storescu processes per run   (default "1 4 16")
#   KINDS         ct mr10 mf200 jpeg                    (default all four)
#   OPT_PARALLEL  parallel senders of the optimize runs (default "4")
#   PEERS         storescp orthanc                      (default both)
#   FERROW_ARGS   extra FerrowService arguments, e.g. "--services.dicom-scp.upload.threads=8"
#   KEEP          keep the work folder (logs) when set
#   TMPDIR        where the files and the peers' storage go (default /tmp)
#
# Files (Debian's pydicom, a phantom with noise, unique SOP Instance UIDs per
# run, patched in place):
#   ct     0.5 MB CT, 512x512x16 bit                     256 per run
#   mr10   10 MB DX, 2240x2240x16 bit                     64 per run
#   mf200  200 MB multi-frame, 1024x1024x100x16 bit       8 per run (16 with 16 senders)
#   jpeg   the CT, JPEG lossless (dcmcjpeg +e1)          256 per run
# The instances of a run are spread evenly over its storescu processes (each one
# association sending its share in turn).
#
# Figures:
#   inst/s, MB/s   from the first storescu's start to the last one's end.
#   p50/p99 ms     C-STORE-RSP latency as the sender sees it: from storescu's
#                  "Sending Store Request" to its "Received Store Response",
#                  timestamped by DCMTK's logger (microseconds); the same
#                  measure for all three servers. It includes sending the data.
#   storescp       `TCP_NODELAY=1 storescp +uf +xa -od DIR` (+xa so that it
#                  accepts the JPEG files; one association at a time, as shipped).
#   Orthanc        Debian's, from a throwaway configuration (storage and index in
#                  a temporary folder, no plug-ins).
#   The two peers listen on every interface, so each runs inside its own network
#   namespace (unshare -n, loopback only) together with its load.
#   FerrowService  registered with the simulated cloud (tools/cloud-sim) on
#                  127.0.0.1; retain_original for the ingest table; its listener
#                  binds 127.0.0.1.
#   up MB/s        receive-to-uploaded: the run's bytes over the time from the
#                  first storescu's start until the gateway's last "C-STORE
#                  successful" record of the run; beside the same bytes through
#                  one `openssl s_client -psk` -> `openssl s_server -nocert -psk`
#                  pair on loopback (the TLS copy limit).
#   records        total, dimse, processing, upload, queued of the gateway's
#                  "C-STORE successful" records, p50/p99 per run.
#   optimize       the same runs with processing_mode optimize; processing per
#                  instance (records, p50) beside `dcmcjpeg +eb +q 99` per file.
#   RSS, threads   of the gateway (/proc) at idle and at most during the runs
#                  with 16 senders.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
SELF="$ROOT/bench/ingest-bench.sh"
PY=/usr/bin/python3
PARALLEL="${PARALLEL:-1 4 16}"
KINDS="${KINDS:-ct mr10 mf200 jpeg}"
OPT_PARALLEL="${OPT_PARALLEL:-4}"
PEERS="${PEERS:-storescp orthanc}"

die() { echo "ingest-bench: $*" >&2; exit 1; }

kindCode() { case $1 in ct) echo 1 ;; mr10) echo 2 ;; mf200) echo 3 ;; jpeg) echo 4 ;; *) die "unknown kind $1" ;; esac; }
# Instances in a run of kind $1 with $2 senders.
count() {
    case $1 in
    ct | jpeg) echo 256 ;;
    mr10) echo 64 ;;
    mf200) if (($2 > 8)); then echo "$2"; else echo 8; fi ;;
    esac
}
maxCount() { local m=0 p c; for p in $PARALLEL $OPT_PARALLEL; do c=$(count "$1" "$p"); ((c > m)) && m=$c; done; echo "$m"; }

freePort() {
    local p
    while :; do
        p=$((20000 + RANDOM % 20000))
        ss -Htln "sport = :$p" | grep -q . || { echo "$p"; return; }
    done
}

# The run id counter: every run's instances get UIDs of their own.
nextRun() {
    local n
    n=$(($(cat "$W/runid") + 1))
    echo "$n" >"$W/runid"
    echo "$n"
}

# files KIND N: the first N files of a kind.
files() { ls "$W/files/$1" | sort | head -n "$2" | sed "s|^|$W/files/$1/|"; }

# load TAG KIND P PORT: patches the UIDs, runs P storescu at once and notes
# the run in $W/runs/TAG-KIND-P/ (wall: start end instances bytes run).
load() {
    local tag=$1 kind=$2 p=$3 port=$4
    local n per d run i
    n=$(count "$kind" "$p")
    per=$((n / p))
    d="$W/runs/$tag-$kind-$p"
    rm -rf "$d"
    mkdir -p "$d"
    run=$(nextRun)
    mapfile -t all < <(files "$kind" "$n")
    "$PY" "$ROOT/bench/ingest_files.py" patch "$run" "${all[@]}"
    local bytes
    bytes=$(du -cb "${all[@]}" | tail -1 | cut -f1)
    local pids=() start end ts=()
    # storescu proposes the JPEG files' own transfer syntax only when told to.
    [[ $kind == jpeg ]] && ts=(-xs)
    start=$(date +%s.%N)
    for ((i = 0; i < p; i++)); do
        storescu -lc "$W/tslog.cfg" "${ts[@]}" -ta 3600 -aet "BENCH$i" 127.0.0.1 "$port" "${all[@]:i*per:per}" \
            >"$d/scu-$i.log" 2>&1 &
        pids+=($!)
    done
    local failed=0 ok
    for i in "${pids[@]}"; do wait "$i" || failed=$((failed + 1)); done
    end=$(date +%s.%N)
    ok=$(cat "$d"/scu-*.log | grep -a -c "Received Store Response (Success)" || true)
    echo "$start $end $n $bytes $run $failed $ok" >"$d/wall"
}

waitListening() {
    local port=$1 i
    for ((i = 0; i < 600; i++)); do
        echoscu -to 2 127.0.0.1 "$port" >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    return 1
}

# ---- inside a network namespace: one peer server's runs ----------------------------
if [[ ${1:-} == --peer ]]; then
    peer=$2
    W=$3
    ip link set lo up
    for kind in $KINDS; do
        for p in $PARALLEL; do
            store="$W/peer-store"
            rm -rf "$store"
            mkdir -p "$store"
            port=$(freePort)
            case $peer in
            storescp)
                TCP_NODELAY=1 storescp +uf +xa -od "$store" "$port" >"$W/storescp.log" 2>&1 &
                ;;
            orthanc)
                cat >"$W/orthanc.json" <<EOF
{
  "Name": "bench", "StorageDirectory": "$store/storage", "IndexDirectory": "$store/index",
  "DicomAet": "ORTHANC", "DicomPort": $port, "HttpPort": $(freePort), "HttpServerEnabled": true,
  "RemoteAccessAllowed": false, "AuthenticationEnabled": false, "Plugins": [],
  "DicomCheckCalledAet": false, "StorageCompression": false
}
EOF
                Orthanc "$W/orthanc.json" >"$W/orthanc.log" 2>&1 &
                ;;
            esac
            server=$!
            waitListening "$port" || die "$peer did not start"
            load "$peer" "$kind" "$p" "$port"
            kill -TERM "$server"
            wait "$server" || true
            rm -rf "$store"
        done
    done
    exit 0
fi

# ---- set-up ----------------------------------------------------------------------
# A program is a regular executable file: -x alone also holds for a folder, and a
# build folder holds a folder named FerrowService beside the program inside it.
program() { [[ -f $1 && -x $1 ]]; }
BIN="${1:-}"
if [[ -z $BIN ]]; then
    for b in "$ROOT/build/release" "$ROOT/build/bench"; do
        program "$b/FerrowService/FerrowService" && { BIN=$b; break; }
    done
fi
[[ -n $BIN ]] || die "no FerrowService build: scripts/run builds build/release, or name a folder"
FERROW=$BIN/FerrowService
program "$FERROW" || FERROW=$BIN/FerrowService/FerrowService
SIM=$BIN/cloud-sim
program "$SIM" || SIM=$BIN/tools/cloud-sim/cloud-sim
program "$FERROW" && program "$SIM" || die "FerrowService or cloud-sim missing in $BIN"
for t in storescu storescp echoscu dcmcjpeg openssl unshare ip ss; do
    command -v "$t" >/dev/null || die "$t is missing (scripts/setup installs it)"
done
[[ $PEERS != *orthanc* ]] || command -v Orthanc >/dev/null || die "Orthanc is missing (scripts/setup installs it)"
"$PY" -c 'import pydicom, numpy' || die "Debian's pydicom and numpy are missing (scripts/setup)"

W="$(mktemp -d "${TMPDIR:-/tmp}/ingest-bench.XXXXXX")"
chmod 0700 "$W"
simPid=
gwPid=
samplerPid=
cleanup() {
    for p in $samplerPid $gwPid $simPid; do
        kill -TERM "$p" 2>/dev/null || true
        wait "$p" 2>/dev/null || true
    done
    if [[ -n ${KEEP:-} ]]; then echo "Kept $W" >&2; else rm -rf "$W"; fi
}
trap cleanup EXIT
echo 0 >"$W/runid"
mkdir -p "$W/runs"

# storescu's own log, timestamped to the microsecond.
cat >"$W/tslog.cfg" <<'EOF'
log4cplus.rootLogger = INFO, console
log4cplus.appender.console = log4cplus::ConsoleAppender
log4cplus.appender.console.ImmediateFlush = true
log4cplus.appender.console.layout = log4cplus::PatternLayout
log4cplus.appender.console.layout.ConversionPattern = %D{%s.%Q} %m%n
EOF

echo "Making the test files in $W ..." >&2
for kind in $KINDS; do
    mkdir -p "$W/files/$kind"
    "$PY" "$ROOT/bench/ingest_files.py" template "$W/files/$kind" "$kind" "$(kindCode "$kind")"
    if [[ $kind == jpeg ]]; then
        dcmcjpeg +e1 "$W/files/$kind/template.dcm" "$W/files/$kind/template.jpeg.dcm" 2>/dev/null
        mv "$W/files/$kind/template.jpeg.dcm" "$W/files/$kind/template.dcm"
    fi
    "$PY" "$ROOT/bench/ingest_files.py" copies "$W/files/$kind" "$(maxCount "$kind")"
    mv "$W/files/$kind/template.dcm" "$W/template-$kind.dcm"
done

# ---- the gateway and its simulated cloud ---------------------------------------------
"$ROOT/tools/cloud-sim/make-test-ca.sh" "$W/ca" >/dev/null
startCloud() {
    local data=$1
    coproc SIMCO { exec "$SIM" --cert "$W/ca/leaf.crt" --key "$W/ca/leaf.key" --keys "$data/cloud-keys.json" 2>"$W/sim.err"; }
    simPid=$SIMCO_PID
    local ports
    read -r -t 30 ports <&"${SIMCO[0]}" || die "the cloud simulator did not start"
    simPort=$(sed -n 's/.*"port":\([0-9]*\).*/\1/p' <<<"$ports")
}

# startGateway MODE: a fresh data folder, registered, listener on $gwPort.
startGateway() {
    local mode=$1
    local data="$W/gw-$mode"
    rm -rf "$data"
    mkdir -m 0700 "$data"
    cp "$W/ca/server_ca.crt" "$data/server_ca.crt"
    (
        umask 077
        printf '{"des_key_1": "%s", "psk_secret": "%s"}\n' "$(openssl rand -hex 8)" "$(openssl rand -hex 24)" \
            >"$data/cloud-keys.json"
    )
    startCloud "$data"
    gwPort=$(freePort)
    (
        umask 077
        cat >"$data/config.json" <<EOF
{
    "meta": {"version": 2},
    "net": {"host": "127.0.0.1", "port": $simPort},
    "log": {"level": "Info"},
    "dicom": {"processing_mode": "$mode"},
    "services": {"dicom-scp": {"port": $gwPort}}
}
EOF
    )
    local cloud=(--net.host=127.0.0.1 "--net.port=$simPort")
    "$FERROW" "--dataDir=$data" --install --register "${cloud[@]}" >"$W/register-$mode.log" 2>&1 ||
        die "registering the gateway failed (see $W/register-$mode.log)"
    # shellcheck disable=SC2086 # FERROW_ARGS is a list of arguments
    "$FERROW" "--dataDir=$data" "${cloud[@]}" ${FERROW_ARGS:-} >"$W/gw-$mode.log" 2>&1 &
    gwPid=$!
    gwLog="$W/gw-$mode.log"
    waitListening "$gwPort" || die "FerrowService did not start (see $gwLog)"
}

stopGateway() {
    kill -TERM "$gwPid"
    wait "$gwPid" || true
    gwPid=
    kill -TERM "$simPid"
    wait "$simPid" 2>/dev/null || true
    simPid=
}

procStatus() { awk '/^VmRSS/ {r = $2} /^Threads/ {t = $2} END {print r, t}' "/proc/$1/status"; }

# waitUploaded TAG KIND P: until every instance of the run answered with Success
# has its "C-STORE successful" record; notes when.
waitUploaded() {
    local d="$W/runs/$1-$2-$3" n run i
    read -r _ _ _ _ run _ n <"$d/wall"
    local prefix
    prefix=$(printf '1.2.826.0.1.3680043.9.7777.%s.1%04d.' "$(kindCode "$2")" "$run")
    for ((i = 0; i < 36000; i++)); do
        if (($(grep -a -c "C-STORE successful .*SOPInstanceUID=$prefix" "$gwLog" || true) >= n)); then
            date +%s.%N >"$d/uploaded"
            return 0
        fi
        sleep 0.05
    done
    echo "timeout" >"$d/uploaded"
}

# gatewayRuns TAG MODE PARALLEL...
gatewayRuns() {
    local tag=$1 mode=$2
    shift 2
    startGateway "$mode"
    sleep 2
    procStatus "$gwPid" >"$W/$tag-idle"
    local kind p
    for kind in $KINDS; do
        for p in "$@"; do
            if ((p == 16)); then
                (while :; do procStatus "$gwPid"; sleep 0.2; done) >>"$W/$tag-load" 2>/dev/null &
                samplerPid=$!
            fi
            load "$tag" "$kind" "$p" "$gwPort"
            waitUploaded "$tag" "$kind" "$p"
            if [[ -n $samplerPid ]]; then
                kill "$samplerPid"
                wait "$samplerPid" 2>/dev/null || true
                samplerPid=
            fi
        done
    done
    sleep 2
    procStatus "$gwPid" >"$W/$tag-idle-after"
    stopGateway
}

uptime >"$W/load-before"
echo "FerrowService, retain_original ..." >&2
gatewayRuns ferrow retain_original $PARALLEL
echo "FerrowService, optimize ..." >&2
gatewayRuns ferrow-opt optimize $OPT_PARALLEL

for peer in $PEERS; do
    echo "$peer (in its own network namespace) ..." >&2
    unshare -n "$SELF" --peer "$peer" "$W"
done

# ---- the TLS copy limit: the same bytes of each run through one PSK pair --------------
echo "TLS copy limit ..." >&2
psk=$(openssl rand -hex 32)
for kind in $KINDS; do
    for p in $PARALLEL; do
        d="$W/runs/tls-$kind-$p"
        mkdir -p "$d"
        port=$(freePort)
        # s_server ends with its one session; its standard input stays open until then.
        rm -f "$d/hold" "$d/count"
        mkfifo "$d/hold"
        sleep 3600 >"$d/hold" &
        holder=$!
        (openssl s_server -quiet -nocert -naccept 1 -psk "$psk" -accept "127.0.0.1:$port" <"$d/hold" 2>/dev/null |
            wc -c >"$d/count.part" && mv "$d/count.part" "$d/count") &
        server=$!
        for ((i = 0; i < 300; i++)); do ss -Htln "sport = :$port" | grep -q . && break; sleep 0.02; done
        mapfile -t all < <(files "$kind" "$(count "$kind" "$p")")
        start=$(date +%s.%N)
        cat "${all[@]}" | openssl s_client -quiet -nocommands -no_ign_eof -psk "$psk" -connect "127.0.0.1:$port" >/dev/null 2>&1 || true
        # The server has every byte once wc has counted them.
        wait "$server" || true
        end=$(date +%s.%N)
        kill "$holder" 2>/dev/null || true
        wait "$holder" 2>/dev/null || true
        echo "$start $end $(cat "$d/count")" >"$d/wall"
    done
done

# ---- dcmcjpeg +eb +q 99 on the same files ----------------------------------------------
echo "dcmcjpeg ..." >&2
for kind in $KINDS; do
    d="$W/runs/dcmcjpeg-$kind"
    mkdir -p "$d"
    case $kind in ct | jpeg) m=16 ;; mr10) m=4 ;; *) m=2 ;; esac
    mapfile -t all < <(files "$kind" "$m")
    start=$(date +%s.%N)
    for f in "${all[@]}"; do dcmcjpeg +eb +q 99 "$f" "$d/out.dcm" 2>/dev/null || echo "failed $f" >>"$d/failed"; done
    end=$(date +%s.%N)
    echo "$start $end $m" >"$d/wall"
    rm -f "$d/out.dcm"
done
uptime >"$W/load-after"
{
    echo "Machine: $(nproc) cores ($(lscpu | sed -n 's/^Model name: *//p')), $(free -g | awk '/^Mem/ {print $2}') GB memory"
    echo "Disk of $W: $(df -h --output=source,fstype,size,avail "$W" | tail -1 | tr -s ' ')"
    lsblk -d -o NAME,SIZE,ROTA,TYPE | tail -n +2 | sed 's/^/    /'
} >"$W/machine"

# ---- the table -------------------------------------------------------------------------
"$PY" - "$W" "$KINDS" "$PARALLEL" "$OPT_PARALLEL" "$PEERS" <<'EOF'
import os, re, sys, statistics
W, kinds, parallel, optParallel, peers = sys.argv[1], sys.argv[2].split(), [int(p) for p in sys.argv[3].split()], [int(p) for p in sys.argv[4].split()], sys.argv[5].split()
runs = W + '/runs'

def wall(d):
    path = '%s/%s/wall' % (runs, d)
    return open(path).read().split() if os.path.exists(path) else None

def pct(v, q):
    if not v: return float('nan')
    v = sorted(v)
    return v[min(len(v) - 1, int(q * len(v)))]

def scu(d):
    """inst/s, MB/s, p50, p99 (ms), successes, failures of a storescu run."""
    w = wall(d)
    if not w: return None
    start, end, n, size = float(w[0]), float(w[1]), int(w[2]), int(w[3])
    lat, ok, bad = [], 0, 0
    for name in os.listdir('%s/%s' % (runs, d)):
        if not name.startswith('scu-'): continue
        sent = None
        for line in open('%s/%s/%s' % (runs, d, name), errors='replace'):
            m = re.match(r'(\d+)\.(\d+\.\d+) (.*)', line)
            if not m: continue
            t = int(m.group(1)) + float(m.group(2)) / 1000
            text = m.group(3)
            if text.startswith('Sending Store Request'): sent = t
            elif text.startswith('Received Store Response'):
                if '(Success)' in text: ok += 1
                else: bad += 1
                if sent is not None: lat.append((t - sent) * 1000)
                sent = None
    return dict(ips=n / (end - start), mbs=size / 1e6 / (end - start), p50=pct(lat, .5), p99=pct(lat, .99), ok=ok, bad=bad, n=n,
                start=start, size=size)

def fmt(x, w=7, p=1):
    return ('%*.*f' % (w, p, x)) if x == x else ' ' * (w - 3) + 'n/a'

def ratio(a, b):
    return a / b if a == a and b == b and b else float('nan')

print()
print('C-STORE ingest (inst/s, MB/s; C-STORE-RSP latency ms as storescu sees it, p50/p99)')
head = '%-6s %3s | %-30s' % ('files', 'scu', 'FerrowService (fsync, pipeline)')
for p in peers: head += ' | %-30s' % p
for p in peers: head += ' | %-9s' % ('x ' + p)
print(head)
for k in kinds:
    for p in parallel:
        f = scu('ferrow-%s-%d' % (k, p))
        line = '%-6s %3d |' % (k, p)
        rows = [f] + [scu('%s-%s-%d' % (peer, k, p)) for peer in peers]
        for r in rows:
            if r is None: line += ' %-30s |' % 'n/a'
            else:
                line += ' %s %s %s %s%s |' % (fmt(r['ips'], 6), fmt(r['mbs'], 6), fmt(r['p50'], 7), fmt(r['p99'], 7),
                                           '' if r['ok'] == r['n'] and not r['bad'] else ' !%d/%d' % (r['ok'], r['n']))
        for r in rows[1:]:
            line += ' %-9s |' % (fmt(ratio(f['ips'], r['ips']), 5, 2) if f and r else 'n/a')
        print(line.rstrip('|').rstrip())

def durations(tag, k, p):
    """The run's "C-STORE successful" records: field -> list of ms."""
    w = wall('%s-%s-%d' % (tag, k, p))
    if not w: return {}
    prefix = '1.2.826.0.1.3680043.9.7777.%d.1%04d.' % ({'ct': 1, 'mr10': 2, 'mf200': 3, 'jpeg': 4}[k], int(w[4]))
    unit = {'ns': 1e-6, 'us': 1e-3, 'ms': 1, 's': 1e3, 'min': 6e4, 'h': 3.6e6}
    out = {}
    log = W + '/gw-%s.log' % ('optimize' if tag == 'ferrow-opt' else 'retain_original')
    for line in open(log, errors='replace'):
        if 'C-STORE successful ' not in line or ('SOPInstanceUID=' + prefix) not in line: continue
        for key, num, u in re.findall(r' (total|dimse|processing|upload|queued|other)=([\d.]+)([a-z]+)', line):
            out.setdefault(key, []).append(float(num) * unit[u])
    return out

def uploaded(tag, k, p):
    d = '%s/%s-%s-%d' % (runs, tag, k, p)
    w = wall('%s-%s-%d' % (tag, k, p))
    if not w or not os.path.exists(d + '/uploaded'): return float('nan')
    t = open(d + '/uploaded').read().strip()
    if t == 'timeout': return float('nan')
    return int(w[3]) / 1e6 / (float(t) - float(w[0]))

def tls(k, p):
    w = wall('tls-%s-%d' % (k, p))
    if not w: return float('nan')
    return int(w[2]) / 1e6 / (float(w[1]) - float(w[0]))

print()
print('Receive to uploaded (MB/s; first send to last "C-STORE successful"), beside one s_client -> s_server PSK pair')
print('%-6s %3s | %9s %9s %6s | %9s' % ('files', 'scu', 'retain', 'TLS copy', 'ratio', 'optimize'))
for k in kinds:
    for p in sorted(set(parallel) | set(optParallel)):
        r, t, o = uploaded('ferrow', k, p), tls(k, p), uploaded('ferrow-opt', k, p)
        print('%-6s %3d | %s %s %s | %s' % (k, p, fmt(r, 9), fmt(t, 9), fmt(ratio(r, t), 6, 2), fmt(o, 9)))

print()
print('Per-instance times of the "C-STORE successful" records, ms p50/p99 (retain_original; optimize marked opt)')
fields = ['total', 'dimse', 'processing', 'upload', 'queued', 'other']
print('%-10s %3s | ' % ('files', 'scu') + ' | '.join('%-15s' % f for f in fields))
for tag in ('ferrow', 'ferrow-opt'):
    for k in kinds:
        for p in (parallel if tag == 'ferrow' else optParallel):
            d = durations(tag, k, p)
            if not d: continue
            name = k + (' opt' if tag == 'ferrow-opt' else '')
            print('%-10s %3d | ' % (name, p) + ' | '.join('%s %s' % (fmt(pct(d.get(f, []), .5), 7, 1), fmt(pct(d.get(f, []), .99), 7, 1)) for f in fields))

print()
print('Processing per instance under optimize (records, p50 ms) beside dcmcjpeg +eb +q 99 (ms per file)')
for k in kinds:
    w = wall('dcmcjpeg-' + k)
    dj = (float(w[1]) - float(w[0])) * 1000 / int(w[2]) if w else float('nan')
    failed = os.path.exists('%s/dcmcjpeg-%s/failed' % (runs, k))
    for p in optParallel:
        d = durations('ferrow-opt', k, p)
        ours = pct(d.get('processing', []), .5)
        print('%-6s %3d | ours %s | dcmcjpeg %s%s | ratio %s' % (k, p, fmt(ours, 8), fmt(dj, 8), ' (failed)' if failed else '', fmt(ratio(ours, dj), 5, 2)))

print()
def ps(name):
    path = W + '/' + name
    if not os.path.exists(path): return None
    rows = [l.split() for l in open(path) if len(l.split()) == 2]
    return (max(int(r[0]) for r in rows), max(int(r[1]) for r in rows)) if rows else None
for tag in ('ferrow', 'ferrow-opt'):
    i, a, l = ps(tag + '-idle'), ps(tag + '-idle-after'), ps(tag + '-load')
    s = lambda x: ('%.1f MB, %d threads' % (x[0] / 1024, x[1])) if x else 'n/a'
    print('FerrowService %-10s RSS/threads: idle %s; under 16 senders (max) %s; idle after %s' % (
        'optimize' if tag == 'ferrow-opt' else 'retain', s(i), s(l), s(a)))
print(open(W + '/machine').read().rstrip())
print('Load average before: %s' % open(W + '/load-before').read().strip())
print('Load average after:  %s' % open(W + '/load-after').read().strip())
EOF

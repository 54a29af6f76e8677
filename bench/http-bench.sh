#!/bin/bash
# Requests per second of the library's HTTP server (wrk with 1 and 4
# connections, one request per connection) and of its client (one libcurl easy
# handle per request, sequential) against that server, all on 127.0.0.1.
#
#   bench/http-bench.sh [BUILD_DIR] [SECONDS]
#
# BUILD_DIR is a build with tools/http-probe (default build/release); SECONDS
# per run (default 10). The server runs with records off.
set -eu
build=${1:-build/release}
seconds=${2:-10}
probe="$build/tools/http-probe/http-probe"
[ -x "$probe" ] || { echo "no $probe: build the http-probe target first"; exit 2; }
command -v wrk >/dev/null || { echo "wrk is not installed"; exit 2; }
work=$(mktemp -d)
pid=
cleanup() { [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

HTTP_PROBE_QUIET=1 "$probe" serve >"$work/log" 2>&1 &
pid=$!
port=
for _ in $(seq 1 200); do
    port=$(sed -n 's/^port \([0-9]*\)$/\1/p' "$work/log")
    [ -n "$port" ] && break
    sleep 0.05
done
[ -n "$port" ] || { cat "$work/log"; exit 1; }

for connections in 1 4; do
    echo "== server, wrk -t1 -c$connections -d${seconds}s"
    # Responses end at the close (no Content-Length): wrk counts each under "read".
    wrk -t1 -c"$connections" -d"${seconds}s" "http://127.0.0.1:$port/bench" | grep -E 'requests in|Requests/sec|Non-2xx|Socket errors'
done
echo "== client, sequential GETs for ${seconds}s"
"$probe" bench-client "http://127.0.0.1:$port/bench" "$seconds"

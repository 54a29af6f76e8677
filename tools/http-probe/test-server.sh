#!/bin/bash
# The library's HTTP server (http-probe serve) from outside: curl, raw clients
# that split the head and the body, refused lengths, and wrk.
set -u
probe="$1"
py=/usr/bin/python3
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
pid=
cleanup() { [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

"$probe" serve 65536 >"$work/log" 2>&1 &
pid=$!
port=
for _ in $(seq 1 200); do
    port=$(sed -n 's/^port \([0-9]*\)$/\1/p' "$work/log")
    [ -n "$port" ] && break
    sleep 0.05
done
[ -n "$port" ] || { cat "$work/log"; echo "FAIL: the server did not start"; exit 1; }

# curl: a body that ends in CR LF arrives whole; the answer closes the connection.
printf 'hello world\r\n' >"$work/body"
curl -sS -v --http1.1 -H 'Expect:' -H 'X-Case-Test: Mixed' --data-binary @"$work/body" \
    "http://127.0.0.1:$port/a?x=1" >"$work/reply" 2>"$work/verbose"
grep -q '^< HTTP/1.1 200 OK' "$work/verbose" || fail "curl: no 200 OK"
grep -q '^< Connection: close' "$work/verbose" || fail "curl: no Connection: close"
$py - "$work/reply" "$port" <<'PY' || fail "curl: the handler saw another request"
import json, sys
seen = json.load(open(sys.argv[1]))
port = sys.argv[2]
assert seen["method"] == "POST", seen
assert seen["uri"] == "http://127.0.0.1:%s//a?x=1" % port, seen
assert seen["headers"]["x-case-test"] == "Mixed", seen
assert seen["headers"]["content-length"] == "13", seen
assert seen["body"] == "hello world\r\n", seen
PY

# A head in three pieces, a body of 10 bytes sent as 4 and 6.
$py "$here/rawclient.py" "$port" 'POST /p HTT' 'P/1.1\r\nHost: 127.0.0.1\r\nContent-Len' 'gth: 10\r\n\r\n1234' '567890' \
    >"$work/pieces" || fail "pieces: the server did not close"
grep -q '"body":"1234567890"' "$work/pieces" || { fail "pieces: body not whole"; cat "$work/pieces"; }
grep -q '^HTTP/1.1 200 OK' "$work/pieces" || fail "pieces: no 200 OK"

# Requests that get no bytes back.
for request in 'GET / HTTP/1.1\r\nAccept: */*\r\n\r\n' \
    'POST / HTTP/1.1\r\nHost: h\r\nContent-Length: -1\r\n\r\nabc' \
    'POST / HTTP/1.1\r\nHost: h\r\nContent-Length: abc\r\n\r\nabc' \
    'POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 9223372036854775808\r\n\r\nabc'; do
    $py "$here/rawclient.py" "$port" "$request" >"$work/none" || fail "no bytes: the server did not close for $request"
    [ -s "$work/none" ] && { fail "no bytes: an answer to $request"; cat "$work/none"; }
done
grep -q 'Failed to parse content length' "$work/log" || fail "no record of the refused length"

# Secrets stay out of the records.
curl -sS --http1.1 -H 'Authorization: Bearer s3cr3t-t0ken' -H 'Cookie: sid=c00kie-value' \
    -H 'X-Amz-Security-Token: amz-t0ken' "http://127.0.0.1:$port/s" >/dev/null || fail "curl with secrets"
grep -q 'authorization: \[FILTERED\]' "$work/log" || fail "no filtered authorization in the records"
if grep -q 's3cr3t-t0ken\|c00kie-value\|amz-t0ken' "$work/log"; then fail "a secret reached the records"; fi

# wrk: one request per connection, every answer a 200. A response has no
# Content-Length and ends at the close, which wrk counts under "read" even for a
# complete response: at most one such count per request, nothing else.
if command -v wrk >/dev/null; then
    wrk -t1 -c4 -d5s "http://127.0.0.1:$port/w" >"$work/wrk" 2>&1 || fail "wrk failed"
    $py - "$work/wrk" <<'PY' || { fail "wrk saw errors"; cat "$work/wrk"; }
import re, sys
text = open(sys.argv[1]).read()
requests = int(re.search(r"(\d+) requests in", text).group(1))
assert requests > 0 and "Non-2xx" not in text, text
errors = re.search(r"connect (\d+), read (\d+), write (\d+), timeout (\d+)", text)
if errors:
    connect, read, write, timeout = map(int, errors.groups())
    assert connect == write == timeout == 0 and read <= requests, text
PY
fi

kill -TERM "$pid"; wait "$pid"; status=$?; pid=
[ "$status" -eq 0 ] || fail "the server exited with $status"
[ "$failures" -eq 0 ] && echo "PASS" || { echo "--- log tail"; tail -30 "$work/log"; }
exit $((failures > 0))

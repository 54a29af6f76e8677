#!/bin/bash
# The library's HTTP client (http-probe get) from outside: the user-agent a local
# server sees, the "Curl client config" record, HTTPS against openssl s_server
# with and without its CA, a signed request's redirect, an out-of-range setting.
set -u
probe="$1"
py=/usr/bin/python3
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
    rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# waitPort FILE: the port a helper printed as "port N" (or as "ACCEPT" for s_server).
waitPort() {
    for _ in $(seq 1 200); do
        local port
        port=$(sed -n 's/^port \([0-9]*\)$/\1/p' "$1")
        [ -n "$port" ] && { echo "$port"; return 0; }
        sleep 0.05
    done
    return 1
}

"$probe" serve >"$work/server.log" 2>&1 &
pids+=($!)
port=$(waitPort "$work/server.log") || { cat "$work/server.log"; echo "FAIL: no server"; exit 1; }

# The user-agent and the client configuration record.
"$probe" get "http://127.0.0.1:$port/ua" >"$work/ua" 2>&1 || fail "get failed"
grep -q '^status 200' "$work/ua" || { fail "get: no 200"; cat "$work/ua"; }
grep -Eq '"user-agent":"Ferrow/[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+"' "$work/ua" || { fail "get: user-agent"; cat "$work/ua"; }
grep -q 'Curl client config' "$work/ua" || fail "no Curl client config record"
for field in lowSpeedLimit=0 requestTimeoutMs=0 maxConnections=100 connectTimeoutMs=30000 \
    httpRequestTimeoutMs=120000; do
    grep 'Curl client config' "$work/ua" | grep -q "$field" || { fail "Curl client config lacks $field"; grep 'Curl client config' "$work/ua"; }
done

# Method texts in any case reach the server; an unknown one is refused.
for method in get Post DELETE put PATCH; do
    "$probe" get "http://127.0.0.1:$port/m" "$method" x >"$work/m" 2>&1 || fail "method $method"
    upper=$(echo "$method" | tr a-z A-Z)
    grep -q "\"method\":\"$upper\"" "$work/m" || { fail "method $method not seen"; cat "$work/m"; }
done

"$probe" get "http://127.0.0.1:$port/m" FOO >"$work/foo" 2>&1
grep -q '^error Invalid http method FOO' "$work/foo" || { fail "method FOO"; cat "$work/foo"; }

# An out-of-range setting is a clear error, not an abort.
FERROW_NET_HTTP_CONNECT_TIMEOUT=720h "$probe" get "http://127.0.0.1:$port/r" >"$work/range" 2>&1
status=$?
[ "$status" -eq 3 ] || { fail "out-of-range setting: exit status $status"; cat "$work/range"; }
grep -q 'net.http.connect_timeout is out of range' "$work/range" || { fail "out-of-range: no clear error"; cat "$work/range"; }

# HTTPS against openssl s_server: verified with its CA beside the program, refused without.
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/ca.key" -out "$work/ca.pem" -days 2 -subj /CN=probe-ca \
    >/dev/null 2>&1 || fail "CA"
openssl req -newkey rsa:2048 -nodes -keyout "$work/srv.key" -out "$work/srv.csr" -subj /CN=127.0.0.1 >/dev/null 2>&1
printf 'subjectAltName=IP:127.0.0.1\n' >"$work/ext"
openssl x509 -req -in "$work/srv.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial -days 2 \
    -extfile "$work/ext" -out "$work/srv.pem" >/dev/null 2>&1 || fail "server certificate"
tlsPort=$($py -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
openssl s_server -accept "127.0.0.1:$tlsPort" -www -cert "$work/srv.pem" -key "$work/srv.key" >"$work/tls.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do grep -q ACCEPT "$work/tls.log" && break; sleep 0.05; done
mkdir "$work/bin"
cp "$probe" "$work/bin/http-probe"
cp "$work/ca.pem" "$work/bin/curl-ca-bundle.crt"
"$work/bin/http-probe" get "https://127.0.0.1:$tlsPort/" >"$work/tls-ok" 2>&1
grep -q '^status 200' "$work/tls-ok" || { fail "https with the CA"; tail -5 "$work/tls-ok"; }
"$probe" get "https://127.0.0.1:$tlsPort/" >"$work/tls-no" 2>&1
grep -q '^status' "$work/tls-no" && fail "https answered without its CA"
grep -q '^error' "$work/tls-no" || { fail "https without the CA: no error"; tail -5 "$work/tls-no"; }

# A redirect to another host: followed for a plain request, never for a signed one.
$py "$here/redirector.py" "http://localhost:$port/landed" >"$work/redirect.port" 2>"$work/redirect.log" &
pids+=($!)
redirectPort=$(waitPort "$work/redirect.port") || fail "no redirector"
"$probe" get "http://127.0.0.1:$redirectPort/go" >"$work/plain" 2>&1
grep -q '^status 200' "$work/plain" || { fail "plain redirect not followed"; cat "$work/plain"; }
before=$(grep -c '//landed' "$work/server.log")
AWS_ACCESS_KEY_ID=AKIDPROBE AWS_SECRET_ACCESS_KEY=probe-secret-key-value \
    "$probe" get-signed "http://127.0.0.1:$redirectPort/go" >"$work/signed" 2>&1
grep -q '^status 302' "$work/signed" || { fail "signed redirect"; cat "$work/signed"; }
after=$(grep -c '//landed' "$work/server.log")
[ "$before" -eq "$after" ] || fail "the signed request reached the other host"
grep -q 'probe-secret-key-value' "$work/signed" && fail "the secret reached the records"
grep -q 'Signature=' "$work/signed" && fail "the signature reached the records"

[ "$failures" -eq 0 ] && echo "PASS"
exit $((failures > 0))

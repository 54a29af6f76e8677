#!/usr/bin/env bash
# The simulator's PSK-only port against `openssl s_client -psk`: the key the
# simulator expects equals the one the openssl command line derives (DES-ECB of
# the blank-padded "<token>_<secret>", base64, '+/' turned into '-_'); TLS 1.3
# with the identity "Client_identity" and TLS 1.2 with "Nothing" complete and
# echo; a wrong key or identity does not.
set -u
sim="$1"
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
pid=
cleanup() {
    if [ -n "$pid" ]; then kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; fi
    rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

key1=0e329232ea6d0d73
secret='sim secret+/'
token=0123456789abcdef0123456789abcdef

bash "$here/make-test-ca.sh" "$work" || { echo "cannot make the test CA"; exit 1; }
(umask 077; printf '{"des_key_1": "%s", "psk_secret": "%s"}' "$key1" "$secret" >"$work/cloud-keys.json")

"$sim" --cert "$work/leaf.crt" --key "$work/leaf.key" --keys "$work/cloud-keys.json" --psk-token "$token" \
    >"$work/ports" 2>"$work/stderr" &
pid=$!
for _ in $(seq 1 100); do
    [ -s "$work/ports" ] && break
    sleep 0.05
done
ports=$(head -n1 "$work/ports")
field() { sed -E "s/.*\"$1\":([0-9]+).*/\\1/" <<<"$ports"; }
psk_port=$(field psk_port)
control_port=$(field control_port)
[ -n "$psk_port" ] || { echo "the simulator did not start:"; cat "$work/stderr"; exit 1; }

# The key, derived by the openssl command line alone.
joined="${token}_${secret}"
printf '%s' "$joined" >"$work/joined"
pad=$(( (8 - ${#joined} % 8) % 8 ))
printf "%${pad}s" '' >>"$work/joined"
psk_text=$(openssl enc -des-ecb -nopad -K "$key1" -provider legacy -provider default -in "$work/joined" |
           base64 -w0 | tr '+/' '-_')
psk_hex=$(printf '%s' "$psk_text" | od -An -tx1 | tr -d ' \n')
[ -n "$psk_hex" ] || fail "openssl enc gave no key"

control() {
    exec 3<>"/dev/tcp/127.0.0.1/$control_port"
    printf '%s\n' "$1" >&3
    IFS= read -r reply <&3
    exec 3>&-
    printf '%s' "$reply"
}
grep -q "\"psk_hex\":\"$psk_hex\"" <<<"$(control "{\"cmd\":\"psk\",\"token\":\"$token\"}")" ||
    fail "the simulator's key for the token differs from openssl enc's"

# connect ARGS...: s_client on the PSK-only port, sends a line, prints what came back.
connect() {
    (printf 'ping-through-psk\n'; sleep 0.5) |
        timeout 20 openssl s_client -connect "127.0.0.1:$psk_port" -brief "$@" 2>&1
}

out=$(connect -psk "$psk_hex" -psk_identity Client_identity)
status=$?
[ $status -eq 0 ] || fail "TLS 1.3 s_client exited with $status: $out"
grep -q 'Protocol version: TLSv1.3' <<<"$out" || fail "TLS 1.3 was not used: $out"
grep -q 'ping-through-psk' <<<"$out" || fail "TLS 1.3: no echo: $out"

out=$(connect -tls1_2 -cipher PSK-AES128-GCM-SHA256 -psk "$psk_hex" -psk_identity Nothing)
status=$?
[ $status -eq 0 ] || fail "TLS 1.2 s_client exited with $status: $out"
grep -q 'Protocol version: TLSv1.2' <<<"$out" || fail "TLS 1.2 was not used: $out"
grep -q 'ping-through-psk' <<<"$out" || fail "TLS 1.2: no echo: $out"

wrong_hex=$(printf '%s' "${psk_text}x" | od -An -tx1 | tr -d ' \n')
out=$(connect -psk "$wrong_hex" -psk_identity Client_identity)
grep -q 'ping-through-psk' <<<"$out" && fail "a wrong key was accepted: $out"
out=$(connect -psk "$psk_hex" -psk_identity Somebody)
grep -q 'ping-through-psk' <<<"$out" && fail "TLS 1.3: another identity was accepted: $out"
out=$(connect -tls1_2 -cipher PSK-AES128-GCM-SHA256 -psk "$psk_hex" -psk_identity Client_identity)
grep -q 'ping-through-psk' <<<"$out" && fail "TLS 1.2: an identity other than Nothing was accepted: $out"

# The records: two sessions through, three refused.
received=$(control '{"cmd":"wait","count":5,"timeout_ms":10000}' >/dev/null; control '{"cmd":"received"}')
[ "$(grep -o '"psk":"TLSv1.3"' <<<"$received" | wc -l)" -eq 1 ] || fail "records: $received"
[ "$(grep -o '"psk":"TLSv1.2"' <<<"$received" | wc -l)" -eq 1 ] || fail "records: $received"
[ "$(grep -o '"result":"failed"' <<<"$received" | wc -l)" -eq 3 ] || fail "records: $received"

if [ $failures -ne 0 ]; then echo "$failures failure(s)"; exit 1; fi
echo "all passed"

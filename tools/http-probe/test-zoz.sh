#!/bin/bash
# The parameter-store reader (http-probe zoz) against a local mock that checks
# every SigV4 signature itself; the signer against botocore; curl --aws-sigv4
# against the mock.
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

keyId=AKIDZOZPROBE
secret='zoz/Probe+Secret-Key-0123456789abcdef'
export HOME="$work" # no credentials file of the developer's
unset AWS_SESSION_TOKEN AWS_PROFILE AWS_SHARED_CREDENTIALS_FILE AWS_ENDPOINT_URL AWS_DEFAULT_REGION

# The signer against botocore at a fixed date, with and without a session token.
if $py -c 'import botocore' 2>/dev/null; then
    AWS_ACCESS_KEY_ID=$keyId AWS_SECRET_ACCESS_KEY=$secret \
        $py "$here/botocore_sign.py" "$probe" "https://ssm.us-east-1.amazonaws.com/" \
        '{"Path":"/app","WithDecryption":true,"MaxResults":10}' 1440938160 || fail "signature differs from botocore"
    AWS_ACCESS_KEY_ID=$keyId AWS_SECRET_ACCESS_KEY=$secret AWS_SESSION_TOKEN=tok/en+value \
        $py "$here/botocore_sign.py" "$probe" "http://127.0.0.1:8080/" '{"Path":"/x"}' 1700000000 ||
        fail "signature with a token and a port differs from botocore"
    AWS_ACCESS_KEY_ID=$keyId AWS_SECRET_ACCESS_KEY=$secret \
        $py "$here/botocore_sign.py" "$probe" "http://127.0.0.1:8080/a%2Fb/c%20d/e~f?z=1&a=2&a=1&m=x%2By" '' 1700000000 ||
        fail "signature of an escaped path and a query differs from botocore"
else
    echo "botocore not installed: the comparison is skipped"
fi

$py "$here/zozmock.py" "$keyId" "$secret" >"$work/mock.port" 2>"$work/mock.log" &
pid=$!
port=
for _ in $(seq 1 200); do
    port=$(sed -n 's/^port \([0-9]*\)$/\1/p' "$work/mock.port")
    [ -n "$port" ] && break
    sleep 0.05
done
[ -n "$port" ] || { echo "FAIL: no mock"; cat "$work/mock.log"; exit 1; }

# The mock's own check accepts what curl signs, and refuses a wrong key.
curl -sS --aws-sigv4 "aws:amz:us-east-1:ssm" --user "$keyId:$secret" -H 'Content-Type: application/x-amz-json-1.1' \
    -H 'X-Amz-Target: AmazonSSM.GetParametersByPath' -d '{"Path":"/one","WithDecryption":true,"MaxResults":10}' \
    "http://127.0.0.1:$port/" >"$work/curl" || fail "curl --aws-sigv4"
grep -q 'from-one' "$work/curl" || { fail "the mock refused curl's signature"; cat "$work/curl"; }
curl -sS --aws-sigv4 "aws:amz:us-east-1:ssm" --user "$keyId:wrong-secret" -H 'Content-Type: application/x-amz-json-1.1' \
    -H 'X-Amz-Target: AmazonSSM.GetParametersByPath' -d '{"Path":"/one","WithDecryption":true,"MaxResults":10}' \
    "http://127.0.0.1:$port/" >"$work/curl-bad"
grep -q 'InvalidSignatureException' "$work/curl-bad" || fail "the mock accepted a wrong key"

export AWS_ENDPOINT_URL_SSM="http://127.0.0.1:$port" AWS_REGION=us-east-1
export AWS_ACCESS_KEY_ID=$keyId AWS_SECRET_ACCESS_KEY=$secret

# 25 values in 3 requests; every value readable.
: >"$work/mock.log"
"$probe" zoz /app -- /app/p01 /app/p10 /app/p11 /app/p25 /app/p26 >"$work/app" 2>&1 || { fail "zoz /app"; tail "$work/app"; }
[ "$(grep -c '^request /app' "$work/mock.log")" -eq 3 ] || { fail "not 3 requests"; cat "$work/mock.log"; }
for n in 01 10 11 25; do grep -q "^/app/p$n=secret-value-app-$n\$" "$work/app" || fail "/app/p$n not loaded"; done
grep -q '^/app/p26 absent' "$work/app" || fail "/app/p26 should be absent"
grep -q 'Loaded 25 ZOZ parameters for prefix /app' "$work/app" || fail "no Loaded 25 record"

# No credential, signature or value in the records (no value printed in this run).
"$probe" zoz /app /one >"$work/quiet" 2>&1 || fail "zoz quiet run"
grep -q 'Loaded 25 ZOZ parameters' "$work/quiet" || fail "quiet run: nothing loaded"
for secretText in "$secret" 'Signature=' 'secret-value-' 'from-one'; do
    grep -qF -- "$secretText" "$work/quiet" && fail "the records hold '$secretText'"
done
grep -q 'x-amz-date: \[FILTERED\]' "$work/quiet" || fail "no filtered request in the client records"

# A failure on page 2 keeps page 1 and stops before later prefixes.
: >"$work/mock.log"
"$probe" zoz /failing /one -- /failing/p01 /failing/p10 /shared/x >"$work/failing" 2>&1
status=$?
[ "$status" -eq 3 ] || fail "failing: exit status $status"
grep -q 'failed .*ZozParam Failed to query for ZOZ parameters ThrottlingException Rate exceeded' "$work/failing" ||
    { fail "failing: no ZozParam error"; grep failed "$work/failing"; }
grep -q '^/failing/p01=secret-value-failing-01$' "$work/failing" || fail "failing: page 1 lost"
grep -q '^/failing/p10=secret-value-failing-10$' "$work/failing" || fail "failing: page 1 lost"
grep -q '^/shared/x absent' "$work/failing" || fail "failing: a later prefix was loaded"
grep -q '^request /one' "$work/mock.log" && fail "failing: a later prefix was asked for"

# A store that repeats its NextToken: an error after the repeat, not a request loop.
: >"$work/mock.log"
timeout 60 "$probe" zoz /looping -- /looping/p01 >"$work/looping" 2>&1
status=$?
[ "$status" -eq 3 ] || fail "looping: exit status $status"
grep -q "failed .*ZozParam Failed to query for ZOZ parameters InvalidResponse The store's answer repeats an earlier NextToken" \
    "$work/looping" || { fail "looping: no error on the repeated token"; grep failed "$work/looping"; }
[ "$(grep -c '^request /looping' "$work/mock.log")" -eq 2 ] || { fail "looping: not 2 requests"; tail -3 "$work/mock.log"; }

# For two prefixes holding the same name the later wins.
"$probe" zoz /one /two -- /shared/x >"$work/both" 2>&1 || fail "zoz /one /two"
grep -q '^/shared/x=from-two$' "$work/both" || { fail "the later prefix did not win"; grep shared "$work/both"; }

# An empty prefix: one request, nothing stored. Credentials from ~/.aws/credentials.
mkdir -p "$work/.aws"
printf '[other]\naws_access_key_id = WRONG\naws_secret_access_key = wrong\n\n[default]\naws_access_key_id = %s\naws_secret_access_key = %s\n' \
    "$keyId" "$secret" >"$work/.aws/credentials"
: >"$work/mock.log"
env -u AWS_ACCESS_KEY_ID -u AWS_SECRET_ACCESS_KEY "$probe" zoz /empty >"$work/empty" 2>&1 || { fail "zoz /empty"; tail "$work/empty"; }
[ "$(grep -c '^request /empty' "$work/mock.log")" -eq 1 ] || fail "/empty: not one request"
grep -q 'Loaded 0 ZOZ parameters for prefix /empty' "$work/empty" || fail "/empty: no Loaded 0 record"

# No credentials at all: a clear error.
rm "$work/.aws/credentials"
env -u AWS_ACCESS_KEY_ID -u AWS_SECRET_ACCESS_KEY "$probe" zoz /app >"$work/none" 2>&1
grep -q 'No AWS credentials found' "$work/none" || { fail "no credentials: no clear error"; grep failed "$work/none"; }

[ "$failures" -eq 0 ] && echo "PASS"
exit $((failures > 0))

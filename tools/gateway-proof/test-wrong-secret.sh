#!/usr/bin/env bash
# The demo with a PSK secret the cloud does not share must fail, and say that the
# upload failed and why.
#   test-wrong-secret.sh BUILD_DIR
set -uo pipefail
here=$(dirname "$0")
output=$(/usr/bin/python3 "$here/demo.py" "$1" --wrong-secret --timeout 30 2>&1)
status=$?
printf '%s\n' "$output"
if ((status == 0)); then
    echo "FAIL: the demo passed with a wrong PSK secret"
    exit 1
fi
for expected in "demo: FAILED: upload to the cloud failed" "pre-shared-key handshake failed"; do
    if ! grep -qF "$expected" <<<"$output"; then
        echo "FAIL: the demo's output lacks \"$expected\""
        exit 1
    fi
done
echo "PASS: the demo failed and named the failed upload"

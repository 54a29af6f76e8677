#!/usr/bin/env bash
# Checks the gateway's configuration schema and its migration through config-probe.
# Usage: edge-probe-test.sh <path of config-probe> <golden --help listing>
# Exit status: 0 all checks passed, 1 a check failed.
set -uo pipefail

# The checks set the variables they need; none may come from the caller (these
# names hold a "-", which bash cannot unset itself).
if [[ -z ${EDGE_PROBE_TEST_CLEAN:-} ]]; then
    exec env -u FERROW_SERVICES_DICOM-SCP_PORT -u SERVICES_DICOM-SCP_PORT EDGE_PROBE_TEST_CLEAN=1 bash "$0" "$@"
fi

probe=$1
golden=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# expect_out <expected stdout> <probe arguments...>: runs the probe (environment
# given through `env` in front of the call) and compares its standard output.
expect_out() {
    local expected=$1
    shift
    local out
    out=$("$@" 2>"$work/stderr")
    local rc=$?
    [[ $rc -eq 0 ]] || fail "exit status $rc of: $* ($(cat "$work/stderr"))"
    [[ $out == "$expected" ]] || fail "'$out' instead of '$expected' from: $*"
}

# expect_fail <status> <text on stderr> <probe arguments...>
expect_fail() {
    local status=$1 text=$2
    shift 2
    "$@" >/dev/null 2>"$work/stderr"
    local rc=$?
    [[ $rc -eq $status ]] || fail "exit status $rc instead of $status of: $*"
    grep -qF -- "$text" "$work/stderr" || fail "no '$text' on stderr of: $* ($(cat "$work/stderr"))"
}

# A key four levels deep loads from its nested objects; the command line wins
# over the environment, which wins over the file.
printf '{"services": {"dicom-scp": {"port": 1000, "associations": {"threads": 7}}}}' >config.json
expect_out 7 "$probe" --probe-quiet --config=config.json get services.dicom-scp.associations.threads
expect_out 1000 "$probe" --probe-quiet --config=config.json get services.dicom-scp.port
expect_out 3000 env FERROW_SERVICES_DICOM-SCP_PORT=3000 "$probe" --probe-quiet --config=config.json \
    get services.dicom-scp.port
expect_out 2000 env FERROW_SERVICES_DICOM-SCP_PORT=3000 "$probe" --probe-quiet --config=config.json \
    --services.dicom-scp.port=2000 get services.dicom-scp.port

# A key without a default fails when nothing gives it (NotFound, 32).
expect_fail 32 "Field has no initial value services.hl7-inbound-tcp.port" \
    "$probe" --probe-quiet get services.hl7-inbound-tcp.port
# The downlink mode is only ever a text: the number 1 is refused (FromString, 34).
printf '{"services": {"downlink": {"mode": 1}}}' >config.json
expect_fail 34 "Invalid downlink mode string value 1" \
    "$probe" --probe-quiet --config=config.json get services.downlink.mode
expect_out "Consumer Format" "$probe" --probe-quiet get services.downlink.mode
expect_out optimize "$probe" --probe-quiet --dicom.processing_mode=Optimized get dicom.processing_mode

# The display form filters the secrets whatever they hold, and shows null for a
# key without a default.
printf '{"auth": {"token": "tok-Zq81-secret"}}' >config.json
out=$("$probe" --probe-quiet --config=config.json dump 2>/dev/null)
grep -qF tok-Zq81-secret <<<"$out" && fail "dump shows the token"
for key in token user embedded_type; do
    grep -qF "\"$key\": \"[FILTERED]\"" <<<"$out" || fail "dump does not filter auth.$key"
done
grep -qF '"address": null' <<<"$out" || fail "dump does not show null for services.hl7-outbound-tcp.address"

# Saving writes only the keys that hold values, nested, indented by 4.
printf '{"services": {"downlink": {"dest_ae_title_fallback": "X", "mode": "DICOM"}}, "stray": 1}' >config.json
expect_out "" "$probe" --probe-quiet --config=config.json set services.dicom-scp.associations.threads 7 save
expected='{
    "services": {
        "dicom-scp": {
            "associations": {
                "threads": 7
            }
        },
        "downlink": {
            "mode": "DICOM"
        }
    }
}'
[[ $(cat config.json) == "$expected" ]] || fail "saved file: $(cat config.json)"

# Migration: version 1 becomes 2 in memory, with one Info record holding the
# filtered document; the file stays byte for byte as it was.
printf '{"meta": {"version": 1}, "auth": {"token": "tok-Zq81-secret"}}\n' >v1.json
cp v1.json v1.orig
out=$("$probe" --config=v1.json migrate get meta.version 2>"$work/stderr")
[[ $out == 2 ]] || fail "meta.version reads '$out' after the migration"
[[ $(grep -c '^Info Migrating config to version 2 {' "$work/stderr") -eq 1 ]] ||
    fail "no single migration record: $(cat "$work/stderr")"
grep -qF tok-Zq81-secret "$work/stderr" && fail "the migration record shows the token"
cmp -s v1.json v1.orig || fail "the migration changed the file"
# A file without "meta" counts as version 2; version 3 is refused (InvalidState, 21).
printf '{"services": {"dicom-scp": {"port": 2000}}}' >v2.json
expect_out 2 "$probe" --probe-quiet --config=v2.json migrate get meta.version
printf '{"meta": {"version": 3}}' >v3.json
expect_fail 21 "Unsupported meta version 3" "$probe" --probe-quiet --config=v3.json migrate

# --help into a file: the banner, then exactly the golden listing of all 114 keys
# (the library's and the gateway's) in key-path byte order, no line over 79.
"$probe" --help >help.txt 2>"$work/stderr" || fail "--help failed: $(cat "$work/stderr")"
banner_re='^Ferrow [0-9]+(\.[0-9]+)* Built on: [^ ]+ \([0-9a-f]+, [A-Za-z]+\)$'
[[ $(head -n 1 help.txt) =~ $banner_re ]] || fail "--help starts with '$(head -n 1 help.txt)', not the banner"
tail -n +2 help.txt | cmp -s - "$golden" ||
    fail "--help differs from $golden: $(tail -n +2 help.txt | diff "$golden" - | head -20)"
[[ $(grep -c '^  --' help.txt) -eq 114 ]] || fail "--help lists $(grep -c '^  --' help.txt) options, not 114"
awk 'length > 79 { bad = 1 } END { exit bad }' help.txt || fail "a --help line is longer than 79 characters"

[[ $failures -eq 0 ]] || exit 1
exit 0

#!/usr/bin/env bash
# Checks overrides, fall-backs, saving and secrets through the config-probe program.
# Usage: probe-test.sh <path of config-probe>
# Exit status: 0 all checks passed, 1 a check failed, 77 passed but the secret
# checks were skipped (the machine has no machine id to bind secrets to).
set -uo pipefail

probe=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
# The checks set the variables they need; none may come from the caller.
unset FERROW_LOG_LEVEL LOG_LEVEL FERROW_NET_TIMEOUTS_READ NET_TIMEOUTS_READ FERROW_NET_PORT NET_PORT \
    FERROW_AUTH_TOKEN AUTH_TOKEN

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

# Overrides: the command line beats the environment; option and value without
# case; a longer key is not an override of a shorter one.
expect_out Debug env FERROW_LOG_LEVEL=Error "$probe" --probe-quiet --log.level=Debug get log.level
expect_out Error env FERROW_LOG_LEVEL=Error "$probe" --probe-quiet get log.level
expect_out Warn "$probe" --probe-quiet --Log.Level=warn get log.level
expect_out Info "$probe" --probe-quiet --log.levels=Info get log.level
expect_out Info "$probe" --probe-quiet --log.level get log.level

# An environment value that does not convert: a Debug record, then the document value.
printf '{"net":{"timeouts":{"read":"45s"}}}' >config.json
out=$(env FERROW_NET_TIMEOUTS_READ=abc "$probe" --config=config.json get net.timeouts.read 2>"$work/stderr")
[[ $out == 45s ]] || fail "net.timeouts.read read '$out' with a bad environment value"
grep -q '^Debug Failed to override field from env net.timeouts.read ' "$work/stderr" ||
    fail "no Debug record for the bad environment value: $(cat "$work/stderr")"
# ... and the initial value when the document has none.
expect_out 443 env FERROW_NET_PORT=abc "$probe" --probe-quiet get net.port

# Errors end the probe with the library code: NotFound (32), InvalidParam (20).
"$probe" --probe-quiet get no.such.key 2>/dev/null
[[ $? -eq 32 ]] || fail "an unknown key does not exit with NotFound"
"$probe" --probe-quiet save 2>/dev/null
[[ $? -eq 20 ]] || fail "save without --config does not exit with InvalidParam"

# Saving: mode 0600, members no field describes are dropped, set values kept.
printf '{"net":{"host":"old.example"},"stray":1}' >config.json
expect_out "" "$probe" --probe-quiet --config=config.json set net.port 2000 save
[[ $(stat -c %a config.json) == 600 ]] || fail "config.json has mode $(stat -c %a config.json)"
grep -q stray config.json && fail "the stray member survived the save"
expect_out $'old.example\n2000' "$probe" --probe-quiet --config=config.json get net.host get net.port

skipped=0
if [[ -s /etc/machine-id ]]; then
    # A secret never appears in clear in the file, yet reads back after a reload.
    token='tok-Zq81-secret'
    expect_out "" "$probe" --probe-quiet --config=config.json set auth.token "$token" save
    grep -qF "$token" config.json && fail "the token is in clear in config.json"
    grep -q '"token": "\$ferrow-secret\$' config.json || fail "the token is not stored protected"
    expect_out "$token" "$probe" --probe-quiet --config=config.json get auth.token
    # The display form filters it.
    out=$("$probe" --probe-quiet --config=config.json dump 2>/dev/null)
    grep -qF "$token" <<<"$out" && fail "dump shows the token"
    grep -q '"token": "\[FILTERED\]"' <<<"$out" || fail "dump does not filter the token"
    # A token given in clear in the file is protected by the next save.
    printf '{"auth":{"token":"%s"}}' "$token" >config.json
    expect_out "" "$probe" --probe-quiet --config=config.json save
    grep -qF "$token" config.json && fail "a clear token was saved in clear"
    expect_out "$token" "$probe" --probe-quiet --config=config.json get auth.token
else
    skipped=1
fi

if [[ $failures -ne 0 ]]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
[[ $skipped -eq 0 ]] || exit 77
echo "all config-probe checks passed"

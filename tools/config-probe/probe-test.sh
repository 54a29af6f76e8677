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

# --help: the banner and one row per field, status 0 whatever else is given;
# "-h" is not help.
banner_re='^Ferrow [0-9]+(\.[0-9]+)* Built on: [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z \([0-9a-f]{7}, [A-Za-z]+\)$'
"$probe" --help --install >help.txt 2>"$work/stderr"
[[ $? -eq 0 ]] || fail "--help --install does not exit with 0 ($(cat "$work/stderr"))"
[[ $(head -n 1 help.txt) =~ $banner_re ]] || fail "--help starts with '$(head -n 1 help.txt)', not the banner"
grep -q '^  --log\.level <log::Level (Info)>  *\[ZOZ\] Adjust log output via level$' help.txt ||
    fail "no row for log.level in: $(cat help.txt)"
grep -q '^  --auth\.token <String>  *The ferrow id used to identify/$' help.txt ||
    fail "the secret's row shows more than its type"
grep -q '^  --log\.memory <bool (0)>  *Prefix log output with memory$' help.txt ||
    fail "log.memory is not listed without a marker"
[[ -s $work/stderr ]] && fail "--help wrote to standard error: $(cat "$work/stderr")"
width=$(awk '{ if (length($0) > m) m = length($0) } END { print m }' help.txt)
[[ $width -le 79 ]] || fail "--help into a file writes lines of $width characters"
out=$("$probe" --HELP 2>/dev/null)
[[ $? -eq 0 && $out == *"where options are:"* ]] || fail "--HELP is not help"
expect_out Info "$probe" --probe-quiet -h get log.level

# A console of 40 columns: a left column of at most 20, a right one of 13.
if script -qc true /dev/null >/dev/null 2>&1; then
    script -qc "stty cols 40 2>/dev/null; '$probe' --help" /dev/null | tr -d '\r' >narrow.txt
    grep -q 'where options are:' narrow.txt || fail "no listing through a terminal: $(cat narrow.txt)"
    rows=$(sed -n '/^where options are:$/,$p' narrow.txt | tail -n +2)
    while IFS= read -r line; do
        [[ ${#line} -le 37 ]] || fail "a line of ${#line} characters at 40 columns: '$line'"
        if [[ ${#line} -gt 20 ]]; then
            [[ ${line:20:4} == "    " ]] || fail "the left column passes 20 characters: '$line'"
        fi
    done <<<"$rows"
    grep -q '^  --log\.level <log::    \[ZOZ\] Adjust$' narrow.txt || fail "log.level's row at 40 columns: $(grep -A3 -- '--log.level' narrow.txt)"
fi

# The start: the banner, "--version" (any case) ends with status 0 after it, and
# prints nothing as a daemon; without a command the probe starts.
out=$("$probe" --VERSION 2>"$work/stderr")
[[ $? -eq 0 ]] || fail "--VERSION does not exit with 0 ($(cat "$work/stderr"))"
[[ $out =~ $banner_re ]] || fail "--VERSION printed '$out'"
out=$("$probe" --daemon --version start log Error unreached 2>&1)
[[ $? -eq 0 && -z $out ]] || fail "--daemon --version printed '$out'"
# With the structured console format one start record instead of the banner,
# its build fields as texts.
out=$("$probe" --probe-quiet --log.console_format=Structured start 2>/dev/null)
[[ $(grep -c '"message":"Starting app"' <<<"$out") -eq 1 ]] || fail "no single start record in: $out"
grep -qE '"built_timestamp":"[0-9T:-]+Z","commit":"[0-9a-f]{7}","compile_config":"[A-Za-z]+","name":"Ferrow","version":"[0-9.]+"' \
    <<<"$out" || fail "the start record's fields: $out"
grep -q 'Built on:' <<<"$out" && fail "the banner came with the structured start record"

# A log file in the program's folder through a macro; its start header shows the banner.
mkdir -p bin && ln -sf "$probe" bin/config-probe
out=$("$work/bin/config-probe" --probe-quiet '--log.file_path=%RunDir%/t.log' start log Warn 'to the file' 2>&1)
[[ -f bin/t.log ]] || fail "no log file bin/t.log ($out)"
banner=$(head -n 1 <<<"$out")
grep -qxF "Started $banner" bin/t.log || fail "the log file's header lacks the banner: $(cat bin/t.log)"
grep -q 'to the file' bin/t.log || fail "the record did not reach the log file"
# Started by a relative path from its folder (or from beside it), the program
# still runs from the full folder: "%RunDir%" is never relative.
bin_dir=$(cd bin && pwd -P)
out=$(cd bin && ./config-probe --probe-quiet '--log.file_path=%RunDir%/t.log' get log.file_path 2>&1)
[[ $out == "$bin_dir/t.log" ]] || fail "%RunDir% of ./config-probe reads '$out', not '$bin_dir/t.log'"
out=$(bin/config-probe --probe-quiet '--log.file_path=%RunDir%/t.log' get log.file_path 2>&1)
[[ $out == "$bin_dir/t.log" ]] || fail "%RunDir% of bin/config-probe reads '$out', not '$bin_dir/t.log'"

# Changes at run time: the level at once, the log file when its path is set.
out=$("$probe" --probe-quiet start set log.level Warn log Info hidden log Warn shown \
    set log.file_path "$work/later.log" log Error later 2>/dev/null)
grep -q hidden <<<"$out" && fail "a record under the new level was written: $out"
grep -q shown <<<"$out" || fail "a record above the new level is missing: $out"
grep -q later later.log 2>/dev/null || fail "setting log.file_path at run time opened no log file"

# Overrides of a number: the command line wins over the environment.
expect_out 2000 env FERROW_NET_PORT=1500 "$probe" --probe-quiet --net.port=2000 get net.port
expect_out 1500 env FERROW_NET_PORT=1500 "$probe" --probe-quiet get net.port
# A level in the file that names none: the read fails after a Warn record.
printf '{"log":{"level":"Loud"}}' >bad.json
"$probe" --probe-quiet --config=bad.json get log.level >/dev/null 2>"$work/stderr"
[[ $? -eq 34 ]] || fail "a bad log.level does not exit with FromString: $(cat "$work/stderr")"
grep -q '^Warn Throwing from attempted get on config field log.level ' "$work/stderr" ||
    fail "no Warn record for the bad log.level: $(cat "$work/stderr")"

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

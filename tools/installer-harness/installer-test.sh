#!/usr/bin/env bash
# The installer plug-in as an installer script uses it, through installer-harness.
# Usage: installer-test.sh <installer-harness> <libFerrowConfig.so> <config-probe>
# Exit status: 0 all checks passed, 1 a check failed.
set -uo pipefail

# Overrides of the checked keys must come from the checks alone.
if [[ -z ${INSTALLER_TEST_CLEAN:-} ]]; then
    exec env -u FERROWCONFIG_NET_PORT -u NET_PORT -u FERROWCONFIG_SERVICES_DICOM-SCP_PORT \
        -u SERVICES_DICOM-SCP_PORT -u FERROW_AUTH_TOKEN -u AUTH_TOKEN INSTALLER_TEST_CLEAN=1 bash "$0" "$@"
fi

harness=$1
library=$2
probe=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# run <name> <steps...>: one installer process; its expectations must all hold.
run() {
    local name=$1
    shift
    "$harness" "$library" "$@" 2>"$work/stderr" || fail "$name: $(cat "$work/stderr")"
}

# json_at <file> <dotted path>: the JSON value at the path, as JSON.
json_at() {
    /usr/bin/python3 - "$1" "$2" <<'PY'
import json, sys
v = json.load(open(sys.argv[1]))
for k in sys.argv[2].split("."):
    v = v[k] if isinstance(v, dict) and k in v else None
print(json.dumps(v))
PY
}

# --- Every export but Load needs a loaded object; arguments are consumed all the same.
run "Get before Load"            push net.port call Get flag 1 top "" depth 0
run "Set before Load"            push 2000 push net.port call Set flag 1 depth 0
run "Delete before Load"         push net call Delete flag 1 depth 0
run "Save before Load"           push "$work/early.json" call Save flag 1 depth 0
run "CreateShortcut before Load" push /bin/true push "$work/early.desktop" call CreateShortcut flag 1 depth 0
[[ ! -e $work/early.json && ! -e $work/early.desktop ]] || fail "a call before Load wrote a file"
# A Load that finds no argument changes nothing: still no object.
run "Load on an empty stack"     call Load flag 1 push net.port call Get flag 1 top "" depth 0
# An entry below the arguments stays for the installer.
run "entries below stay"         push keep push net.port call Get flag 1 top "" top keep depth 0

# --- Stack shapes after a Load.
cfg=$work/site/config.json
mkdir -p "$work/site"
run "Get on an empty stack" \
    push "$cfg" call Load flag 0 call Get flag 1 top "" depth 0
run "Get without a stack" \
    push "$cfg" call Load flag 0 call-nostack Get flag 1 depth 0
run "Set with one entry changes nothing" \
    push "$cfg" call Load flag 0 push services.dicom-scp.port call Set flag 1 depth 0 \
    push services.dicom-scp.port call Get flag 0 top 1112
run "flag back to 0 after a failure" \
    push "$cfg" call Load push nope call Get flag 1 top "" push net.port call Get flag 0 top 443

# --- Load of a missing file, Set, Save: the file holds the value as a JSON string.
[[ ! -e $cfg ]] || fail "config.json exists before the first Save"
run "first save" \
    push "$cfg" call Load flag 0 \
    push 1112 push services.dicom-scp.port call Set flag 0 \
    push "$cfg" call Save flag 0 depth 0
[[ -f $cfg ]] || fail "Save wrote no file"
[[ $(json_at "$cfg" services.dicom-scp.port) == '"1112"' ]] || fail "port not the JSON string \"1112\": $(cat "$cfg")"
[[ $(stat -c %a "$cfg") == 600 ]] || fail "config.json mode $(stat -c %a "$cfg")"
ls "$work/site" | grep -q '\.tmp' && fail "a temporary file was left: $(ls "$work/site")"

# --- Booleans read "1" and "0"; other texts unchanged.
printf '{"log": {"timestamp": true, "memory": false, "prefix": "TRUE"}}' >"$work/bool.json"
run "booleans" \
    push "$work/bool.json" call Load flag 0 \
    push log.timestamp call Get top 1 push log.memory call Get top 0 push log.prefix call Get top TRUE \
    push false push log.timestamp call Set flag 0 push log.timestamp call Get top 0

# --- A JSON syntax error keeps the previous document.
printf '{"services": {"dicom-scp": {"port": 2000}}}' >"$work/good.json"
printf '{"services": {"dicom-scp": {"port": 3000}' >"$work/broken.json"
run "syntax error keeps the document" \
    push "$work/good.json" call Load flag 0 push "$work/broken.json" call Load flag 1 \
    push services.dicom-scp.port call Get flag 0 top 2000
# A second Load of a missing file keeps what was set before it.
run "missing file keeps earlier values" \
    push "$work/good.json" call Load push 2500 push services.dicom-scp.port call Set \
    push "$work/none.json" call Load flag 0 push services.dicom-scp.port call Get top 2500

# --- Paths: section paths and misspellings name no field; Delete restores defaults.
run "paths" \
    push "$work/good.json" call Load \
    push services.dicom-scp call Get flag 1 top "" \
    push services.dicom-scp.prot call Get flag 1 top "" \
    push SERVICES.DICOM-SCP.PORT call Get flag 1 top "" \
    push 1 push services.dicom-scp.prot call Set flag 1 \
    push services.dicom-scp call Delete flag 0 push services.dicom-scp.port call Get flag 0 top 1112 \
    push no.such.section call Delete flag 0
run "DataDir is empty in the plug-in" \
    push "$work/none.json" call Load push services.dicom-scp.path call Get flag 0 top /scp

# --- The environment wins over the document.
printf '{"net": {"port": 443}}' >"$work/net.json"
run "environment override" \
    setenv FERROWCONFIG_NET_PORT 4242 push "$work/net.json" call Load push net.port call Get flag 0 top 4242 \
    unsetenv FERROWCONFIG_NET_PORT push net.port call Get top 443

# --- Overlong arguments are cut to their buffers; Get's result to the string size.
run "overlong key of Set is cut to its buffer" \
    push "$work/none.json" call Load size 8192 pushrep v 5000 pushrep k 3000 call Set flag 1 depth 0 \
    pushrep k 9000 call Get flag 1 top "" depth 0
run "overlong value is cut to 4095 characters" \
    push "$work/none.json" call Load size 8192 pushrep v 5000 push auth.user call Set flag 0 depth 0 \
    push auth.user call Get flag 0 toplen 4095 v \
    size 1024 push auth.user call Get flag 0 toplen 1023 v \
    size 16 push auth.user call Get flag 0 toplen 15 v

# --- Text that is not UTF-16 fails the call, nothing else.
run "unpaired surrogate" \
    push "$work/none.json" call Load push16 d800,41 call Get flag 1 top "" \
    push16 dc00 push auth.user call Set flag 1 push net.port call Get flag 0 top 443

# --- Values without any: auth.user has no default.
run "a field without a value" \
    push "$work/none.json" call Load push auth.user call Get flag 1 top ""

# --- Nothing reaches the installer's console, failures included.
out=$("$harness" "$library" push "$work/quiet/c.json" call Load push nope call Get top "" \
    push /nonexistent/c.json call Save flag 1 push "$work/broken.json" call Load flag 1 2>&1)
[[ -z $out ]] || fail "console output: $out"

# --- Shortcuts.
run "desktop entry" \
    push "$cfg" call Load push "/opt/ferrow/bin/Ferrow Service" push "$work/ferrow.desktop" call CreateShortcut flag 0 \
    push /bin/true push "$work/link" call CreateShortcut flag 0 \
    push "$(printf '/bin/true\tx')" push "$work/bad.desktop" call CreateShortcut flag 1
if command -v desktop-file-validate >/dev/null; then
    desktop-file-validate "$work/ferrow.desktop" || fail "desktop-file-validate refused the shortcut"
else
    echo "desktop-file-validate missing: the desktop entry is not validated" >&2
fi
[[ $(readlink "$work/link") == /bin/true ]] || fail "the symbolic link does not point at /bin/true"
[[ ! -e $work/bad.desktop ]] || fail "a target with a control character was written"

# --- Unloading with an object in the slot, and the process's end after it, are
# clean (the sanitizers watch the harness).
run "unload" push "$cfg" call Load flag 0 push net.port call Get top 443 unload
run "end with an object" push "$cfg" call Load flag 0

# --- Exactly the six exports.
exports=$(nm -D --defined-only "$library" | awk '{print $3}' | sort | tr '\n' ' ')
[[ $exports == "CreateShortcut Delete Get Load Save Set " ]] || fail "dynamic symbols: $exports"

# --- Secrets, and the service's reading of the plug-in's file (and back).
if [[ ! -s /etc/machine-id ]]; then
    echo "no /etc/machine-id: the secret checks are skipped" >&2
    [[ $failures -eq 0 ]] || exit 1
    exit 77
fi
token=0123456789abcdef0123456789abcdef
run "token" \
    push "$cfg" call Load flag 0 \
    push $token push auth.token call Set flag 0 push auth.token call Get flag 0 top $token \
    push 11112 push services.dicom-scp.port call Set push ferrow.example.test push net.host call Set \
    push "$cfg" call Save flag 0
grep -q "$token" "$cfg" && fail "the token is stored in clear: $(cat "$cfg")"
[[ -f $work/site/config.key ]] || fail "no key file beside config.json"
[[ $(stat -c %a "$cfg") == 600 ]] || fail "config.json mode $(stat -c %a "$cfg") after the token"

probe_get() { "$probe" --probe-quiet --config="$1" get "$2" 2>"$work/stderr"; }
[[ $(probe_get "$cfg" auth.token) == "$token" ]] || fail "the service reads another token ($(cat "$work/stderr"))"
[[ $(probe_get "$cfg" services.dicom-scp.port) == 11112 ]] || fail "the service reads another port"
[[ $(probe_get "$cfg" net.host) == ferrow.example.test ]] || fail "the service reads another host"

# The service writes, the plug-in reads.
mkdir -p "$work/svc"
"$probe" --probe-quiet --config="$work/svc/config.json" set auth.token fedcba9876543210fedcba9876543210 \
    set services.dicom-scp.port 2112 save 2>"$work/stderr" || fail "the service could not save: $(cat "$work/stderr")"
grep -q fedcba9876543210 "$work/svc/config.json" && fail "the service stored the token in clear"
run "plug-in reads the service's file" \
    push "$work/svc/config.json" call Load flag 0 \
    push auth.token call Get flag 0 top fedcba9876543210fedcba9876543210 \
    push services.dicom-scp.port call Get flag 0 top 2112

# A version 1 file is migrated in memory only; a save writes version 2.
printf '{"meta": {"version": 1}, "services": {"dicom-scp": {"port": 3112}}}' >"$work/v1.json"
cp "$work/v1.json" "$work/v1.orig"
run "version 1" \
    push "$work/v1.json" call Load flag 0 push meta.version call Get flag 0 top 2 \
    push services.dicom-scp.port call Get top 3112 push "$work/v2.json" call Save flag 0
cmp -s "$work/v1.json" "$work/v1.orig" || fail "Load changed the version 1 file"
[[ $(json_at "$work/v2.json" meta.version) == 2 ]] || fail "the saved file is not version 2: $(cat "$work/v2.json")"
printf '{"meta": {"version": 7}}' >"$work/v7.json"
run "unsupported version" push "$work/v7.json" call Load flag 1

[[ $failures -eq 0 ]] || exit 1
echo "installer plug-in: all checks passed"

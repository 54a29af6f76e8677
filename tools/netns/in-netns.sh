#!/usr/bin/env bash
# Runs a command in a network namespace of its own, with only the loopback
# interface up, so that peers which listen on every interface (storescp,
# Orthanc) are reachable from nowhere but the command's own processes.
#
#   tools/netns/in-netns.sh COMMAND [ARGS...]
#
# Exits 77 (a skipped test under CTest) with a message where this machine does
# not allow network namespaces; otherwise with the command's own status.
# FERROW_IN_NETNS=1 is set inside, so a script can tell it already runs there.
set -euo pipefail

if [[ $# -eq 0 ]]; then
    echo "usage: $0 COMMAND [ARGS...]" >&2
    exit 2
fi
if [[ "${FERROW_IN_NETNS:-}" == 1 ]]; then
    exec "$@"
fi

if [[ $(id -u) -eq 0 ]]; then
    flags=(-n)
else
    flags=(-r -n)
fi
if ! unshare "${flags[@]}" true 2>/dev/null; then
    echo "SKIP: this machine does not allow network namespaces (unshare ${flags[*]})" >&2
    exit 77
fi
exec unshare "${flags[@]}" env FERROW_IN_NETNS=1 bash -c 'ip link set lo up && exec "$@"' in-netns "$@"

#!/usr/bin/env bash
# The MTP daemon service, hosted as the system's daemon program would host
# it, in a private mount namespace whose /dev holds the MTP and PTP control
# endpoints as regular files (the host's /dev is never written). It writes
# each function's descriptors and strings, hands duplicates of the
# endpoints only to root and the system server, and dumps its state for
# the four uids allowed to ask.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ "$(id -u)" != 0 ]; then
  echo "skipped: a private mount namespace needs root"
  exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ns="$root/system/usb/mtp/daemon/tests/with_private_endpoints.sh"
host="$BUILD/system/usb/mtp/daemon/mtpd_host"
log() { sed -E 's/^[0-9-]+ [0-9:.]+ +[0-9]+ +[0-9]+ //'; }

echo "--- mtpd_host, both endpoints present"
"$ns" "$work" -- "$host" 2> "$work/log"
log < "$work/log"
for f in mtp ptp; do
  echo "--- what /dev/usb-ffs/$f/ep0 holds: descriptors (171 bytes), then strings (22 bytes)"
  od -A d -t x1 "$work/$f-ep0"
done

echo "--- mtpd_host without a PTP endpoint"
status=0
"$ns" --only mtp "$work" -- "$host" 2> "$work/log" || status=$?
log < "$work/log"
echo "exit status $status"

#!/usr/bin/env bash
# The MTP daemon as the system runs it: a service-manager daemon, then
# mtpd_host in a private mount namespace whose /dev holds the MTP and PTP
# control endpoints as regular files (the host's /dev is never written).
# It writes each function's descriptors and strings, registers with the
# service manager and serves callers of other processes by the uid of
# their process: svccmd, root, the system server (1000), the shell (2000)
# and an app (10057). SIGTERM or SIGINT stops it with exit status 0. A
# daemon whose set-up failed serves all the same.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ "$(id -u)" != 0 ]; then
  echo "skipped: a private mount namespace and callers of other uids need root"
  exit 0
fi
ns="$root/system/usb/mtp/daemon/tests/with_private_endpoints.sh"
host="$BUILD/system/usb/mtp/daemon/mtpd_host"
caller="$BUILD/system/usb/mtp/daemon/tests/mtpd_caller"
svccmd="$BUILD/cmds/svccmd/svccmd"
name=korvane.hardware.usb.mtpd.IMtpDaemon/default

work=$(mktemp -d)
chmod 0755 "$work"  # callers of other uids reach the service manager's socket in it
export KORVANE_SERVICE_MANAGER_SOCKET="$work/servicemanager"
cleanup() {
  for pid in ${daemon:-} ${sm:-}; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

log() { sed -E 's/^[0-9-]+ [0-9:.]+ +[0-9]+ +[0-9]+ //' "$1"; }
as() {  # as UID COMMAND...: the command in a process of that uid
  local uid=$1
  shift
  setpriv --reuid="$uid" --regid="$uid" --clear-groups "$@"
}
show() {  # show UID COMMAND...: the command line, its output and exit status
  local uid=$1
  shift
  echo "[uid $uid] \$ $(basename "$1") ${*:2}"
  local status=0
  as "$uid" "$@" || status=$?
  echo "(exit $status)"
}
start_daemon() {  # start_daemon [--only mtp|ptp]: waits until it has registered
  "$ns" "$@" -- "$host" 2> "$work/mtpd.log" &
  daemon=$!
  for _ in $(seq 200); do
    grep -q "Serving $name" "$work/mtpd.log" && return 0
    sleep 0.05
  done
  echo "mtpd_host did not register"; log "$work/mtpd.log"; return 1
}
stop_daemon() {  # stop_daemon SIGNAL
  kill -"$1" "$daemon"
  local status=0
  wait "$daemon" || status=$?
  daemon=
  echo "--- mtpd_host after SIG$1: exit status $status"
}

"$BUILD/platform/libbinder_ndk/servicemanager" 2> /dev/null &
sm=$!
for _ in $(seq 200); do [ -S "$KORVANE_SERVICE_MANAGER_SOCKET" ] && break; sleep 0.05; done

echo "--- mtpd_host with both endpoints present: set-up and registration"
start_daemon
log "$work/mtpd.log"

echo "--- svccmd finds it and calls getControlFd (code 1; the bool as i32)"
show 0 "$svccmd" check "$name"
show 2000 "$svccmd" list
show 0 "$svccmd" call "$name" 1 i32 0
echo "    (the OK status header, then the descriptor)"
show 2000 "$svccmd" call "$name" 1 i32 0
echo "    (exception -1, security, with the daemon's message)"

echo "--- callers by uid: each duplicate holds the descriptors (magic 3), then the strings (magic 2)"
show 0 "$caller" getfd mtp
show 1000 "$caller" getfd ptp
show 2000 "$caller" getfd mtp
show 10057 "$caller" getfd ptp

echo "--- the dump, for uids 0, 1000, 1040 and 2000 only"
show 1040 "$caller" dump
show 10057 "$caller" dump

stop_daemon TERM
echo "--- its log since it started serving"
log "$work/mtpd.log" | sed -n '/Serving/,$p'
show 0 "$svccmd" check "$name"
echo "    (its process is gone, so the service manager dropped it)"

echo
echo "--- mtpd_host without a PTP endpoint: it serves all the same"
start_daemon --only mtp
log "$work/mtpd.log"
show 0 "$caller" dump
show 1000 "$caller" getfd mtp
show 2000 "$caller" dump
stop_daemon INT

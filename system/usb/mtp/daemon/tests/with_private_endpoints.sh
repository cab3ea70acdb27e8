#!/usr/bin/env bash
# Runs a command as root in a private mount namespace whose /dev is a fresh
# tmpfs holding only the FunctionFS control endpoints, as empty regular
# files. The command replaces the script (same pid), so signals sent to the
# pid reach it. Nothing mounted here is seen outside, and the host's /dev is
# never written.
#
#   with_private_endpoints.sh [--only mtp|ptp] -- COMMAND [ARG]...
set -euo pipefail

if [ "${1:-}" = "--inside" ]; then
  functions=$2
  shift 3  # --inside FUNCTIONS --
  mount -t tmpfs -o mode=0755 mtp-dev /dev
  for f in $functions; do
    mkdir -p "/dev/usb-ffs/$f"
    : > "/dev/usb-ffs/$f/ep0"
  done
  exec "$@"
fi

functions="mtp ptp"
if [ "${1:-}" = "--only" ]; then
  functions=$2
  shift 2
fi
[ $# -ge 2 ] && [ "$1" = "--" ] || {
  echo "usage: $0 [--only mtp|ptp] -- COMMAND [ARG]..." >&2
  exit 2
}
if [ "$(id -u)" != 0 ]; then
  echo "with_private_endpoints.sh: needs root (mount namespaces and tmpfs mounts)" >&2
  exit 77
fi
shift
exec unshare --mount --propagation private "$0" --inside "$functions" -- "$@"

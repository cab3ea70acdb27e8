#!/usr/bin/env bash
# Runs a command as root in a private mount namespace whose root is a fresh
# tmpfs holding the host's /usr, /etc, /dev, /proc and /tmp (and the
# directories given with -b), with /data a tmpfs of its own. Nothing mounted
# here is seen outside, and the host's /data (if any) is never reached.
#
#   with_private_data.sh [-b DIR]... -- COMMAND [ARG]...
set -euo pipefail

if [ "${1:-}" = "--inside" ]; then
  shift
  root=$1
  shift
  binds=()
  while [ "$1" != "--" ]; do binds+=("$1"); shift; done
  shift
  mount -t tmpfs -o mode=0755 aotseed-root "$root"
  for d in /usr /etc /dev /proc /tmp "${binds[@]}"; do
    [ -d "$root$d" ] && mountpoint -q "$root$d" && continue
    mkdir -p "$root$d"
    mount --rbind "$d" "$root$d"
  done
  # The merged-/usr links (or the directories) the dynamic loader needs.
  for d in /bin /sbin /lib /lib32 /lib64 /libx32; do
    if [ -L "$d" ]; then
      ln -s "$(readlink "$d")" "$root$d"
    elif [ -d "$d" ]; then
      mkdir -p "$root$d"
      mount --rbind "$d" "$root$d"
    fi
  done
  mkdir "$root/data"
  mount -t tmpfs -o mode=0771 aotseed-data "$root/data"
  exec chroot "$root" "$@"
fi

if [ "$(id -u)" != 0 ]; then
  echo "with_private_data.sh: needs root (mount namespaces and tmpfs mounts)" >&2
  exit 77
fi
binds=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  [ "$1" = "-b" ] || { echo "usage: $0 [-b DIR]... -- COMMAND..." >&2; exit 2; }
  # Only the top directory is bound, so every path below it looks as outside.
  top=/$(echo "$2" | cut -d/ -f2)
  binds+=("$top")
  shift 2
done
[ "${1:-}" = "--" ] && shift
[ $# -gt 0 ] || { echo "usage: $0 [-b DIR]... -- COMMAND..." >&2; exit 2; }

root=$(mktemp -d "${TMPDIR:-/tmp}/aotseed-ns.XXXXXX")
status=0
unshare --mount --propagation private "$0" --inside "$root" "${binds[@]}" -- "$@" || status=$?
rmdir "$root" 2>/dev/null || true
exit $status

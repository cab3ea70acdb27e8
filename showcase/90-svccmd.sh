#!/usr/bin/env bash
# svccmd between real processes: a service-manager daemon at a private
# socket path, an echo service (a test program that replies with the bytes
# it received) registered from another process, then svccmd listing,
# checking and calling it with typed argument words. Descriptors passed
# with fd and afd arrive readable in the service; exit codes 0, 10 and 20.
set -uo pipefail
bin="$BUILD/platform/libbinder_ndk"
svccmd="$BUILD/cmds/svccmd/svccmd"
dir=$(mktemp -d /tmp/svccmd-showcase-XXXXXX)
export KORVANE_SERVICE_MANAGER_SOCKET="$dir/servicemanager"
cleanup() {
  [ -n "${echo_pid:-}" ] && kill "$echo_pid" 2>/dev/null
  [ -n "${sm_pid:-}" ] && kill "$sm_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT

run() {
  echo "\$ svccmd $*"
  "$svccmd" "$@"
  echo "(exit $?)"
}

echo "\$ svccmd list    # no daemon yet"
"$svccmd" list; echo "(exit $?)"

"$bin/servicemanager" "$KORVANE_SERVICE_MANAGER_SOCKET" &
sm_pid=$!
for _ in $(seq 100); do [ -S "$KORVANE_SERVICE_MANAGER_SOCKET" ] && break; sleep 0.05; done
"$bin/binder_echo_service" echo > "$dir/echo.log" &
echo_pid=$!
for _ in $(seq 100); do grep -q serving "$dir/echo.log" 2>/dev/null && break; sleep 0.05; done

run list
run check echo
run check nothing
run call echo 100 i32 -5 u32 7 i64 -9000000000 u64 9 f 1.5 d 2.5 s16 "héllo" null
run call echo 100 intent action=view categories=a,b launchFlags=3
printf 'a file passed by descriptor\n' > "$dir/plain.txt"
printf 'a file copied into shared memory\n' > "$dir/shared.txt"
run call echo 100 fd "$dir/plain.txt" afd "$dir/shared.txt"
echo "--- what the echo service read from the descriptors:"
grep '^echo:' "$dir/echo.log"
run call echo 100 i32
run call echo 5
run call nothing 1

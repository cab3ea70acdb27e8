#!/usr/bin/env bash
# Builds the tree and runs each scenario under showcase/, in order.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/setup.sh >/dev/null
export BUILD="$root/build"
status=0
for scenario in showcase/*.sh; do
  echo
  echo "=== $(basename "$scenario" .sh)"
  if ! bash "$scenario"; then
    echo "!!! scenario $(basename "$scenario") failed"
    status=1
  fi
done
exit $status

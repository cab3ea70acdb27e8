#!/usr/bin/env bash
# The flag libraries over a private storage directory: read-only constants,
# a read-write flag read once from storage, a lazy provider that maps
# nothing until asked, a fingerprint mismatch and a missing container.
set -euo pipefail
props=$(mktemp)
trap 'rm -f "$props"' EXIT
echo "ro.debuggable=1" > "$props"
KORVANE_PROPERTIES_FILE="$props" "$BUILD/flags/demo/flags_demo" 2>&1

#!/usr/bin/env bash
# The resource-table chunk and the writer entry: caches with both chunks are
# written for twenty packages through GetBndCacheWriter (the second run finds
# them up to date without asking the flag resolver), one resource-table chunk
# is dumped and read back through the resource library's cache reader, and a
# flag that now resolves differently makes the stale sweep remove them all.
# Then the same with the full cache switched off: the chunk holds only what
# the manifest reaches.
set -euo pipefail
props=$(mktemp)
trap 'rm -f "$props"' EXIT
"$BUILD/frameworks/base/libs/korvanefw/resource_cache_demo" 2>&1 | grep -v flagstore_
echo "debug.bnd_cache.full_resource_cache=false" > "$props"
echo "--- with debug.bnd_cache.full_resource_cache=false ---"
KORVANE_PROPERTIES_FILE="$props" "$BUILD/frameworks/base/libs/korvanefw/resource_cache_demo" 2>&1 |
  grep -E "resource table|Entry Count"

#!/usr/bin/env bash
# The platform stand-ins: properties seeded from a file, a sealed shared
# memory region, and log lines in the platform's one-line format.
set -euo pipefail
props=$(mktemp)
trap 'rm -f "$props"' EXIT
echo "ro.build.version.sdk=35" > "$props"
KORVANE_PROPERTIES_FILE="$props" "$BUILD/platform/smoke/platform_smoke" 2>&1

#!/usr/bin/env bash
# The resource cache writer: caches with a zip index are written in parallel
# for packages made by the test zip writer (one listed twice), opened and
# dumped, their index installed in the zip library, found up to date on a
# second run, and swept down to a keep list.
set -euo pipefail
"$BUILD/system/libzipaccess/rescache_demo"

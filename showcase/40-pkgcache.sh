#!/usr/bin/env bash
# The package cache container: a cache written for a package into a private
# cache directory is opened by path and by descriptor and read chunk by
# chunk; a changed package is refused as stale; a system property switches
# caching off and on.
set -euo pipefail
"$BUILD/system/libzipaccess/bnd_cache/pkgcache/pkgcache_demo"

// The freshness hash of a package file. Readers and the cache writer must
// both use this one function so that they agree on when a cache is stale.
#pragma once

#include <stdint.h>
#include <sys/stat.h>

#include "bnd_cache/bnd_cache.h"

namespace korvane::bndcache {

// Mixes the package's inode, size and modification and change times; files
// modified at or before 2020-01-01 also mix in the build date of the
// partition they live on, so that a system update invalidates their caches.
// Never fails.
BNDCACHE_EXPORT uint64_t GenerateTargetCrc(const struct stat& st);

}  // namespace korvane::bndcache

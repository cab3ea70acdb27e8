// The writer's jobs: write or refresh the caches of packages (one, or a
// list in parallel), remove caches that no longer fit the registered chunk
// handlers, and remove caches of packages that are gone. Errors are
// negative errno values.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "bnd_cache/bnd_cache.h"
#include "bnd_cache/chunk_handler.h"
#include "korvane-base/unique_fd.h"

namespace korvane::bndcache {

// Writes the cache of one package unless it is up to date. 0 (the cache
// name is stored through `name` when given) or a negative errno: -EINVAL
// for no path or no chunk, -EOPNOTSUPP when caching is off or the package
// lies under "/modrack/", -EAGAIN for a package still loading on the
// incremental file system. `context` may be null.
BNDCACHE_EXPORT int WriteCacheForBnd(const char* bndPath, ChunkOperationContext* context,
                                     std::string* name, korvane::base::borrowed_fd cacheDir);

// Writes the caches of `packages` on up to 8 threads (the caller's one of
// them). The names of the caches written or found up to date are appended
// to `out` (when given), which is then sorted. A package listed twice (or two
// paths with one cache name) is written once.
BNDCACHE_EXPORT void WriteCachesForBnds(std::span<const std::string> packages,
                                        const ChunkOperationContext* context,
                                        std::vector<std::string>* out,
                                        korvane::base::borrowed_fd cacheDir);

// Removes every ".tmp" file and every ".cache" file that is invalid or whose
// chunks the registered handlers no longer accept (all of them when caching
// is off). Returns the number of ".cache" files removed.
BNDCACHE_EXPORT int RemoveStaleCaches(const ChunkOperationContext* context,
                                      korvane::base::borrowed_fd cacheDir);

// Removes every file of the cache directory whose name is not in `keep`
// (every ".tmp" file too). Returns the number removed. `keep` need not be
// sorted.
BNDCACHE_EXPORT int RemoveOrphanedCaches(std::span<const std::string> keep,
                                         korvane::base::borrowed_fd cacheDir);

}  // namespace korvane::bndcache

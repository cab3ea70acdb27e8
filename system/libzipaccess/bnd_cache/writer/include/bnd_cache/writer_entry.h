// The cache writer as outside code gets it: look up the C function
// "GetBndCacheWriter" in librescache_writer and use the static object it
// returns for the life of the process (never free it).
//
//   auto get = reinterpret_cast<GetBndCacheWriterFn>(dlsym(lib, "GetBndCacheWriter"));
//   const BndCacheWriterInterface* writer = get();
//   writer->RemoveStaleCaches(resolver, dir);
//   writer->WriteCachesForBnds(packages, resolver, &names, dir);
//   writer->RemoveOrphanedCaches(names, dir);
//
// Each operation resolves feature flags through one memo shared by all
// packages of that call only.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "bnd_cache/bnd_cache.h"
#include "korvane-base/unique_fd.h"
#include "korvanefw/feature_flags.h"

class BndCacheWriterInterface {
 public:
  // Removes temporary files and caches the registered handlers no longer
  // accept; the number of caches removed, or a negative errno.
  virtual int RemoveStaleCaches(const korvane::FeatureFlagResolver& resolver,
                                korvane::base::borrowed_fd cacheDir) const = 0;
  // Writes the caches of `packages` in parallel; the names of the caches
  // written or found up to date are added to `out` (when given), sorted.
  virtual void WriteCachesForBnds(std::span<const std::string> packages,
                                  const korvane::FeatureFlagResolver& resolver,
                                  std::vector<std::string>* out,
                                  korvane::base::borrowed_fd cacheDir) const = 0;
  // Removes every file of the directory not named in `keep` (sorted); the
  // number removed, or a negative errno.
  virtual int RemoveOrphanedCaches(std::span<const std::string> keep,
                                   korvane::base::borrowed_fd cacheDir) const = 0;

 protected:
  ~BndCacheWriterInterface() = default;
};

using GetBndCacheWriterFn = const BndCacheWriterInterface* (*)();

// Registers the built-in chunk handlers (once per process) and returns the
// writer.
extern "C" BNDCACHE_EXPORT const BndCacheWriterInterface* GetBndCacheWriter();

// The zip index chunk (type kZipCache, payload version 5) of the package
// cache: a pre-digested copy of the package's zip central directory that
// the zip library installs as its entry lookup (InitializeCacheFromChunk).
#pragma once

#include <ostream>

#include "bnd_cache/bnd_cache.h"
#include "bnd_cache/chunk_handler.h"

// Installs the zip index handler in registry slot 0, once per process.
BNDCACHE_EXPORT void RegisterZipChunkHandler();

namespace korvane::bndcache {

class ZipChunkHandler : public ChunkHandler {
 public:
  static constexpr int kVersion = 5;

  int GetExpectedVersion() const override { return kVersion; }
  // Opens the package, collects and checks its central directory, builds the
  // payload, has the zip library accept it, adds it to the writer and parks
  // the open archive in the context for the handlers after it. 0 or a
  // negative errno; a payload the zip library refuses is not added.
  int WriteChunk(BndCacheWriter& writer, ChunkOperationContext& context) const override;
  void AnalyzeChunk(std::ostream& out, const BndCache& cache) const override;
};

}  // namespace korvane::bndcache

/*
 * Provides the writer library's C entry point, which hands out one constant, stateless writer.
 * Asking for it first registers the resource chunk handler; the writer's methods then forward to
 * the cache job functions, and those that take a resolver wrap it in a memo first.
 */
#include "bnd_cache/writer_entry.h"

#include "bnd_cache/cache_jobs.h"
#include "bnd_cache/memoized_flag_context.h"
#include "rescache/resource_chunk_handler.h"

namespace {

using korvane::MemoizedFlagContext;
using korvane::base::borrowed_fd;

class BndCacheWriterImpl final : public BndCacheWriterInterface {
 public:
  constexpr BndCacheWriterImpl() = default;

  int RemoveStaleCaches(const korvane::FeatureFlagResolver& resolver,
                        borrowed_fd cacheDir) const override {
    // Lives for this call only, so its caches share the answers but the next call asks again.
    MemoizedFlagContext flags(resolver);
    return korvane::bndcache::RemoveStaleCaches(&flags.context(), cacheDir);
  }
  void WriteCachesForBnds(std::span<const std::string> packages,
                          const korvane::FeatureFlagResolver& resolver,
                          std::vector<std::string>* out, borrowed_fd cacheDir) const override {
    MemoizedFlagContext flags(resolver);
    korvane::bndcache::WriteCachesForBnds(packages, &flags.context(), out, cacheDir);
  }
  int RemoveOrphanedCaches(std::span<const std::string> keep,
                           borrowed_fd cacheDir) const override {
    return korvane::bndcache::RemoveOrphanedCaches(keep, cacheDir);
  }
};

constexpr BndCacheWriterImpl kWriter;

}  // namespace

extern "C" const BndCacheWriterInterface* GetBndCacheWriter() {
  korvane::RegisterResourceChunkHandler();
  return &kWriter;
}

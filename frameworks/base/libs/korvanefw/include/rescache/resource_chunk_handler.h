// The resource-table chunk (type kResourceCache, payload version 9) of the
// package cache: a pre-digested copy of the package's compiled resource
// table that the resource library (BndAssets::ResourceCacheView) reads from
// the mapped cache without parsing the table again.
#pragma once

#include <stdint.h>

#include <ostream>
#include <span>

#include "bnd_cache/bnd_cache.h"
#include "bnd_cache/chunk_handler.h"

namespace korvane {

// An option a caller may put in the operation context: build the full cache
// (every resource) or leave it to the properties and the manifest scan.
struct BNDCACHE_EXPORT ResourceCacheOptions {
  bool full_resource_cache = false;
};

class BNDCACHE_EXPORT ResourceChunkHandler : public bndcache::ChunkHandler {
 public:
  static constexpr int kVersion = 9;

  int GetExpectedVersion() const override { return kVersion; }
  // Builds the payload and adds it to the writer. 0 without a chunk when the
  // package has no table or a format limit makes it skip (logged at
  // WARNING); -EINVAL when the package cannot be opened or loaded.
  int WriteChunk(bndcache::BndCacheWriter& writer,
                 bndcache::ChunkOperationContext& context) const override;
  // Whether the flag statuses stored in the chunk are what the context's
  // resolver answers now.
  bool IsChunkUpToDate(const bndcache::BndCache& cache,
                       const bndcache::ChunkOperationContext& context) const override;
  void AnalyzeChunk(std::ostream& out, const bndcache::BndCache& cache) const override;
};

// Registers the zip index handler and then, once per process, the resource
// table handler.
BNDCACHE_EXPORT void RegisterResourceChunkHandler();

// The feature-flag block of a payload, checked: u32 count, then count
// records {u32 flag index, u32 status, u32 name offset from the block start}
// ascending by index, then the NUL-terminated names.
struct BNDCACHE_EXPORT FlagMapBlockView {
  std::span<const uint8_t> bytes;  // from the block to the end of the payload
  const uint8_t* records = nullptr;
  uint32_t count = 0;
  bool valid = false;

  // Offset 0 (no block) gives a valid empty view.
  static FlagMapBlockView Create(std::span<const uint8_t> payload, uint32_t offset);

  uint32_t index(uint32_t i) const;
  uint32_t status(uint32_t i) const;
  // The record's name; only for a valid view.
  std::string_view name(uint32_t i) const;
};

}  // namespace korvane

extern template struct korvane::bndcache::ChunkOperationContext::TypeTag<
    korvane::ResourceCacheOptions>;
